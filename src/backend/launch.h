// Starting the backend runtime.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/event_log.h"
#include "backend/backend.h"
#include "platform/shell.h"

namespace tsy::backend {

// What the launch and the tasks watching the runtime work with. The referenced objects
// outlive every task (the program never destroys them); copies are cheap.
struct Supervisor {
  platform::Shell& shell;
  EventLog& log;
  Backend& backend;
  std::string main_window;  // label of the window that shows the loading page
  // The folder holding "tsy-runtime" (the running executable's), or why it is unknown.
  std::expected<std::filesystem::path, std::string> runtime_dir;
};

// Seeds the profile on the calling thread, then starts one background task that spawns
// "tsy-runtime" (waiting for its keeper to start it) and watches its output, and the
// start-up watchdog once the runtime has been attached. Call once, on the main thread, in
// the shell's ready handler before the main window is created: the runtime then starts
// while the window does, and the tasks reach the window only through the shell, which
// carries their calls out once the ready handler has returned. Failures are logged and
// shown on the loading page, always from a background task.
void launch_backend(const Supervisor& supervisor);

}  // namespace tsy::backend
