// The window shell on GTK 3 and WebKitGTK 4.1.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace tsy::platform {

// What the shell needs to know of the program.
struct ShellSettings {
  std::string identifier;    // application id, also the name of the per-user folders
  std::string product_name;  // About dialog and menu
  std::string version;       // About dialog, and the page bridge's getVersion
  std::string description;   // About dialog
  // Windows whose pages get the page bridge and may call the program's commands, and then
  // only while they show one of the program's own pages.
  std::vector<std::string> bridge_windows;
  // Windows whose own pages get the page bridge for these commands alone (by label).
  std::map<std::string, std::vector<std::string>> limited_bridge_windows{};
};

class GtkShell : public Shell {
 public:
  // Runs the main loop on the thread that created the shell (the process's main thread):
  // calls `on_ready` once the loop runs, then delivers Ready; delivers ExitRequested when
  // the last window has gone and Exit when the loop has ended, then ends the process with
  // status 0. Never returns.
  [[noreturn]] virtual void run(std::function<void()> on_ready, RunHandlers handlers) = 0;

  // Opens `file` with the desktop's default handler for its type; any thread may call.
  virtual std::expected<void, std::string> open_with_default_handler(const std::filesystem::path& file) = 0;
};

// Builds the shell on the calling thread, which becomes its main thread. `argv` is kept for
// restart(). Fails when no display can be opened.
std::expected<std::unique_ptr<GtkShell>, std::string> make_gtk_shell(ShellSettings settings, int argc, char** argv);

}  // namespace tsy::platform
