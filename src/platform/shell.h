// The window-shell seam: windows by label, page bridge, menu, managed records, tasks, exit.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "app/config.h"

namespace tsy::platform {

enum class RunEvent { Ready, ExitRequested, Exit };

// Called on the main thread when a window is asked to close (its close button or
// request_close). Returning false refuses the close.
using CloseRequestHandler = std::function<bool()>;

// A page-to-native command. Only delivered for windows listed in Config::bridge_windows
// while they show one of the program's own pages; the result is JSON text.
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
};

// Called on the main thread with the id of the chosen menu item.
using MenuHandler = std::function<void(const std::string& id)>;

// Called on the main thread for run events and for close requests of windows
// (after the window's own close-request handler allowed the close).
struct RunHandlers {
  std::function<void(RunEvent)> on_run_event;
  std::function<void(const std::string& label)> on_close_requested;
};

class Shell;
// The application handle: a cheap copyable reference given to every task and handler.
using App = std::shared_ptr<Shell>;

// The window shell. Window operations may be called from any thread: the shell carries
// them out on its main thread and, where a result is returned, waits for it. Once the
// main loop has ended they fail without waiting.
class Shell {
 public:
  explicit Shell(std::shared_ptr<const Config> config) : config_(std::move(config)) {}
  virtual ~Shell() = default;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const Config& config() const { return *config_; }

  // Windows.
  virtual bool has_window(const std::string& label) = 0;
  virtual std::expected<void, std::string> create_window(const WindowSpec& spec,
                                                         CloseRequestHandler on_close_request) = 0;
  virtual void focus_window(const std::string& label) = 0;
  // Asks the window to close as its close button does; the close-request handler decides.
  virtual void request_close(const std::string& label) = 0;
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

  // Directories.
  virtual std::expected<std::filesystem::path, std::string> resource_dir() = 0;
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;
  virtual std::expected<std::filesystem::path, std::string> app_local_data_dir() = 0;

  // Detached background task; nothing joins it. Safe to call while the process exits.
  virtual void spawn(std::function<void()> task) = 0;
  // Sleeps the calling background task.
  virtual void sleep(std::chrono::milliseconds duration) = 0;

  // Runs the pre-exit cleanup, starts the program again with the same arguments and
  // ends the process with status 0.
  [[noreturn]] virtual void restart() = 0;
  // The cleanup the shell runs before a normal exit (the backend is not stopped here).
  virtual void cleanup_before_exit() = 0;
  [[noreturn]] virtual void exit_process(int status) = 0;

  // Managed application-wide records keyed by type; the first registration wins.
  template <class T>
  std::shared_ptr<T> manage(std::shared_ptr<T> value) {
    std::lock_guard lock(managed_mutex_);
    auto [it, inserted] = managed_.try_emplace(std::type_index(typeid(T)), std::move(value));
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  std::shared_ptr<T> state() {
    std::lock_guard lock(managed_mutex_);
    auto it = managed_.find(std::type_index(typeid(T)));
    return it == managed_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  std::shared_ptr<const Config> config_;
  std::mutex managed_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed_;
};

}  // namespace tsy::platform
