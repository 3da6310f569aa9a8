// Start-up, the setup procedure and the reactions to run events.
#pragma once

#include <functional>
#include <string>

#include "platform/shell.h"

namespace tsy::app {

// The other subsystems' entry points, as the lifecycle calls them. Each is called on the
// main thread except `check`, which runs as a background task.
struct Hooks {
  std::function<void(const platform::App&)> register_components{};
  std::function<void(const platform::App&)> launch_backend{};
  std::function<void(const platform::App&)> shutdown_backend{};
  std::function<void(const platform::App&)> setup_updater{};
  std::function<void(const platform::App&, bool manual)> check{};
  std::function<std::string(const platform::App&, const platform::CommandCall&)> handle_command{};
};

// The program: builds the configuration and the application and runs the event loop on
// the calling (main) thread. Never returns; the process ends inside.
[[noreturn]] void run(int argc, char** argv, const Hooks& hooks);

// What run() hands the shell, exposed for tests.

// Registers the components and installs the command handler.
void build(const platform::App& app, const Hooks& hooks);
// On ready: creates the main window on the loading page, then runs the setup procedure.
// A main window that cannot be created ends the process.
void start(const platform::App& app, const Hooks& hooks);
// The setup procedure: event log file, backend launch, menu, updater, in this order.
void setup(const platform::App& app, const Hooks& hooks);
// Backend shutdown on exit requested, exit and the close request of "main".
platform::RunHandlers run_handlers(const platform::App& app, const Hooks& hooks);

}  // namespace tsy::app
