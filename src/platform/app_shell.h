// The window shell as the program builds and runs it, whatever the platform.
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
  std::string program_name;  // the command's name, as --version prints it
  std::string product_name;  // About dialog and menu
  std::string version;       // About dialog, and the page bridge's getVersion
  std::string description;   // About dialog and --help
  // Windows whose pages get the page bridge and may call the program's commands, and then
  // only while they show one of the program's own pages.
  std::vector<std::string> bridge_windows;
  // Windows whose own pages get the page bridge for these commands alone (by label).
  std::map<std::string, std::vector<std::string>> limited_bridge_windows{};
};

// What the shell tells the program besides the seam's run events; each runs on the main thread.
struct RunHooks {
  // Once the main loop runs, in the first instance only.
  std::function<void()> on_ready;
  // The command line asked to start but no display could be opened; the process then ends
  // with status 101.
  std::function<void(const std::string& reason)> on_no_display;
  // A later launch of the program handed itself to this instance; `result` says what the
  // shell did ("second launch: main window raised" or "second launch: no main window").
  std::function<void(const std::string& result)> on_second_launch;
  // The main window's first frame has been drawn: the user sees it. Once.
  std::function<void()> on_main_window_shown;
};

// How show_in_folder showed a file.
enum class FolderShown { FileSelected, FolderOpened };

// Exit status for a command line the program does not accept.
inline constexpr int kUsageStatus = 2;

// The window shell as the program's entry point builds and runs it: the seam's operations
// and the run loop. GTK 3 + WebKitGTK on Linux (gtk/), Win32 + WebView2 on Windows (win32/).
class AppShell : public Shell {
 public:
  // Reads the command line first: --version and --help print to standard output and end
  // the process with status 0; an unknown option writes a short error to standard error
  // and ends it with kUsageStatus. Nothing else has happened then: no display, no instance,
  // no hook. Plain arguments (and all after "--") are the program's own, kept for
  // restart(). Otherwise opens the display, then either hands the
  // launch to the instance already running (it activates; this process ends with status 0)
  // or becomes that instance: runs the main loop on the thread that created the shell (the
  // process's main thread), calls `hooks.on_ready` once the loop runs (window calls that
  // other threads make meanwhile are carried out once it has returned), then delivers
  // Ready; delivers ExitRequested when the last window has gone and Exit when the loop has
  // ended, then ends the process with status 0. Never returns.
  [[noreturn]] virtual void run(RunHooks hooks, RunHandlers handlers) = 0;

  // Opens `file` with the desktop's default handler for its type; any thread may call.
  virtual std::expected<void, std::string> open_with_default_handler(const std::filesystem::path& file) = 0;
  // Shows `file` in its folder: selected in the file manager where the desktop has one that
  // can (Windows: SHOpenFolderAndSelectItems; Linux: the org.freedesktop.FileManager1
  // ShowItems call on the session bus), else the folder opened with its default handler.
  // Says which; any thread may call.
  virtual std::expected<FolderShown, std::string> show_in_folder(const std::filesystem::path& file) = 0;
};

// Builds the shell on the calling thread, which becomes its main thread. The command line
// is read by run() and kept for restart(). Opens no display. Fails on an invalid identifier.
std::expected<std::unique_ptr<AppShell>, std::string> make_app_shell(ShellSettings settings, int argc, char** argv);

}  // namespace tsy::platform
