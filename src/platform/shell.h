// The window-shell seam: windows by label, their pages and page bridge, the menu, the
// per-user folders, background tasks and a timer, restart and exit.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tsy::platform {

// The main window holds the menu bar, saves its size and place for the next start and is
// what a second launch brings to the front; the program's other windows are its dialogs.
enum class WindowRole { Dialog, Main };

// A window as the shell creates it. Sizes are logical pixels; 0 means "not set".
struct WindowSpec {
  std::string label;
  WindowRole role = WindowRole::Dialog;
  std::string page;  // embedded page name, e.g. "index.html"
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool minimizable = true;
  bool centred = false;
};

enum class RunEvent { Ready, ExitRequested, Exit };

// Called on the main thread when a window is asked to close (its close button or
// request_close). Returning false refuses the close.
using CloseRequestHandler = std::function<bool()>;

// A page-to-native command. Only delivered for the shell's bridge windows while they show
// one of the program's own pages; the result is JSON text.
struct CommandCall {
  std::string window;
  std::string command;
};
using CommandHandler = std::function<std::string(const CommandCall&)>;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::string accelerator;  // empty: none
};

struct Submenu {
  std::string text;
  bool enabled = true;
  std::vector<MenuItem> items;
  // Read by screen readers after the text; tells this submenu apart from another with the
  // same text. Empty: none.
  std::string description;
};

// Called on the main thread with the id of the chosen menu item.
using MenuHandler = std::function<void(const std::string& id)>;

// Called on the main thread for run events, and for each window that closed on a close
// request (its own close-request handler allowed it; the window is already gone).
struct RunHandlers {
  std::function<void(RunEvent)> on_run_event;
  std::function<void(const std::string& label)> on_close_requested;
};

// The window shell. The main thread owns every window: window operations may be called
// from any thread, the shell carries them out on the main thread and, where a result is
// returned, waits for it. Once the main loop has ended they fail without waiting.
class Shell {
 public:
  Shell() = default;
  virtual ~Shell() = default;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Windows.
  virtual bool has_window(const std::string& label) = 0;
  virtual std::expected<void, std::string> create_window(const WindowSpec& spec,
                                                         CloseRequestHandler on_close_request) = 0;
  virtual void focus_window(const std::string& label) = 0;
  // Asks the window to close as its close button does; the close-request handler decides.
  virtual void request_close(const std::string& label) = 0;
  // Takes every window off the screen at once, asking no close-request handler: the program
  // is ending (a restart or a hand-off waits for the backend's stop). The windows stay,
  // hidden, until the process ends.
  virtual void hide_windows() = 0;
  // Navigates the window's page; returns whether the request was accepted.
  virtual bool navigate(const std::string& label, const std::string& url) = 0;
  // Evaluates a script in the window's page; returns whether the request was accepted.
  virtual bool eval(const std::string& label, const std::string& script) = 0;
  // Emits an event with a JSON payload to the window with this label only.
  virtual void emit(const std::string& label, const std::string& event, const std::string& json) = 0;

  // Menu: the shell's default menu bar with `extra` appended as the last entry.
  virtual std::expected<void, std::string> set_app_menu(const Submenu& extra) = 0;
  virtual void set_menu_handler(MenuHandler handler) = 0;

  virtual void set_command_handler(CommandHandler handler) = 0;

  // Folders: the shipped resources, the per-user data (roaming) and local data (logs).
  virtual std::expected<std::filesystem::path, std::string> resource_dir() = 0;
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;
  virtual std::expected<std::filesystem::path, std::string> app_local_data_dir() = 0;

  // Queues `work` for the main thread and returns at once; any thread may call. Work queued
  // once the main loop has ended is dropped.
  virtual void post(std::function<void()> work) = 0;
  // A detached background task; nothing joins it. Safe to call while the process exits.
  virtual void spawn(std::function<void()> task) = 0;
  // The same, started once `delay` has passed.
  virtual void spawn_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;

  // Runs the pre-exit cleanup, starts the program again with the same arguments and
  // ends the process with status 0.
  [[noreturn]] virtual void restart() = 0;
  // The same, but starts `argv` (argv[0] is the program file) in this program's place.
  [[noreturn]] virtual void hand_over(const std::vector<std::string>& argv) = 0;
  // The cleanup the shell runs before a normal exit (the backend is not stopped here).
  virtual void cleanup_before_exit() = 0;
  [[noreturn]] virtual void exit_process(int status) = 0;
};

}  // namespace tsy::platform
