// Start-up order and the reactions to run events.
#pragma once

#include <functional>
#include <string>

#include "app/config.h"
#include "app/event_log.h"
#include "platform/shell.h"

namespace tsy::app {

// The other subsystems' steps, as the program's main wires them. Each runs on the main
// thread, except `check_for_updates`, which the menu starts as a background task.
struct Hooks {
  std::function<void()> launch_backend{};
  // Starts the backend's stop off the main thread and returns at once.
  std::function<void()> stop_backend{};
  // The program is ending: no background task may go on waiting on the network. Closing the
  // main window is not the end: a download in the update window goes on.
  std::function<void()> stop_tasks{};
  // Returns once the stops started have ended: the process ends only after that.
  std::function<void()> await_backend_stop{};
  std::function<void()> start_updater{};
  std::function<void()> check_for_updates{};  // one manual check; blocks on the network
};

// What start-up works with. Everything it names outlives the run.
struct Startup {
  platform::Shell& shell;
  EventLog& log;
  const Config& config;
  Hooks hooks;
};

// Builds the configuration on a thread with an 8 MiB stack. A failure is fatal: one line on
// standard error and exit status 101.
Config build_config();

// Writes `message` to standard error and ends the process with status 101.
[[noreturn]] void fatal(const std::string& message);

// On ready, in this order: the event log file, the menu, the backend launch, the main window
// on the loading page and the updater. The menu comes before the window, so that its menu
// bar is built once, complete; the launch comes before it, so that the runtime starts while
// the window and its web process do (the launch's tasks reach the window only once this
// handler has returned). A main window that cannot be created is recorded in the event log
// (app, create-window, the shell's reason); the backend is stopped and, once it has, the
// process ends with status 101.
void start(const Startup& startup);
// Starts the backend's stop on exit requested, exit and the close of "main", and returns at
// once, so that a window that remains goes on answering; on exit (the main loop has ended)
// waits for the stops before the process ends.
platform::RunHandlers run_handlers(const Startup& startup);

// Starts the program again: its windows go at once; the backend's stop (its grace) runs on a
// task, which then relaunches. The failure view's "Restart" and the update's restart.
void restart_program(platform::Shell& shell, const std::function<void()>& stop_backend);

}  // namespace tsy::app
