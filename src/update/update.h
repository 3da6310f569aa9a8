// The updater's flows: the start-up check, checks, the page's commands, install and restart.
#pragma once

#include <string>

#include "platform/shell.h"
#include "update/updater.h"

namespace tsy::update {

// Start-up, on the main thread after the menu is installed: records "init" when there is no
// data directory and starts the task that waits 5 seconds and runs check(updater, false).
void start_updater(Updater& updater);

// One check against the release feed; `manual` for checks the user asked for. Blocks on the
// network, so run it as a task of its own; any thread may call.
void check(Updater& updater, bool manual);

// The update page's commands ("update_state", "update_check", "update_install",
// "update_cancel", "update_dismiss", "update_skip", "update_restart"), answered with JSON
// text; any other command, or a call from a window other than the update window, answers
// "null". Called on the thread that delivers page commands; "update_restart" hides the windows
// and leaves the relaunch to a background task (see restart_app).
std::string handle_command(Updater& updater, const platform::CommandCall& call);

}  // namespace tsy::update
