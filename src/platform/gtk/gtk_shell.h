// The window shell on GTK 3 and WebKitGTK 4.1.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/shell.h"

namespace tsy::platform {

class GtkShell : public Shell {
 public:
  // Runs the main loop on the thread that created the shell (the process's main thread):
  // calls `on_ready` once the loop runs, then delivers Ready; delivers ExitRequested when
  // the last window has gone and Exit when the loop has ended, then ends the process with
  // status 0. Never returns.
  [[noreturn]] virtual void run(std::function<void()> on_ready, RunHandlers handlers) = 0;

 protected:
  using Shell::Shell;
};

// Builds the shell on the calling thread, which becomes its main thread. `argv` is kept for
// restart(). Fails when no display can be opened.
std::expected<std::shared_ptr<GtkShell>, std::string> make_gtk_shell(std::shared_ptr<const Config> config,
                                                                     int argc, char** argv);

}  // namespace tsy::platform
