// The updater's entry points for the application shell.
#pragma once

#include <functional>
#include <string>

#include "platform/shell.h"

namespace tsy::update {

// Start-up, on the main thread after the menu is installed: resolves the preferences path
// ("init" record when there is no data directory), registers the Updater and spawns the
// start-up task that waits 5 seconds and runs check(app, false).
void setup_updater(const platform::App& app);

// One check against the release feed; `manual` for checks the user asked for. Blocks on the
// network, so run it as a task of its own; callable from any thread.
void check(const platform::App& app, bool manual);

// The update page's commands ("update_state", "update_check", "update_install",
// "update_dismiss", "update_skip", "update_restart"), answered with JSON text; any other
// command, or a call from a window other than "update", answers "null". Called on the
// thread that delivers page commands; "update_restart" does not return.
std::string handle_command(const platform::App& app, const platform::CommandCall& call);

// The backend shutdown that the restart runs before relaunching, registered by the
// application at start-up (`app->manage(...)`). Without one the restart relaunches at once.
struct BackendShutdownHook {
  std::function<void(const platform::App&)> shutdown;
};

}  // namespace tsy::update
