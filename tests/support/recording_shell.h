// A window shell for fast tests: records every call; background tasks, timers and main-loop
// work wait in a queue until the test runs them, on a clock the test moves.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/shell.h"

namespace tsy::testing {

// Thrown by restart() and exit_process(), which must not return.
struct ProcessEnded {
  int status;
  bool restarted;
};

class RecordingShell : public platform::Shell {
 public:
  struct Emitted {
    std::string label, event, json;
  };

  RecordingShell() = default;
  // Joins the threads started by start_tasks_on_threads().
  ~RecordingShell() override;

  bool has_window(const std::string& label) override;
  std::expected<void, std::string> create_window(const platform::WindowSpec& spec,
                                                 platform::CloseRequestHandler on_close_request) override;
  void focus_window(const std::string& label) override;
  void request_close(const std::string& label) override;
  void hide_windows() override;
  bool navigate(const std::string& label, const std::string& url) override;
  bool eval(const std::string& label, const std::string& script) override;
  void emit(const std::string& label, const std::string& event, const std::string& json) override;
  std::expected<void, std::string> set_app_menu(const platform::Submenu& extra) override;
  void set_menu_handler(platform::MenuHandler handler) override;
  void set_command_handler(platform::CommandHandler handler) override;
  std::expected<std::filesystem::path, std::string> resource_dir() override;
  std::expected<std::filesystem::path, std::string> app_data_dir() override;
  std::expected<std::filesystem::path, std::string> app_local_data_dir() override;
  void post(std::function<void()> work) override;
  void spawn(std::function<void()> task) override;
  void spawn_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  [[noreturn]] void restart() override;
  [[noreturn]] void hand_over(const std::vector<std::string>& argv) override;
  void cleanup_before_exit() override;
  [[noreturn]] void exit_process(int status) override;

  // Test controls.
  std::expected<std::filesystem::path, std::string> resource_dir_result = std::unexpected("not set");
  std::expected<std::filesystem::path, std::string> app_data_dir_result = std::unexpected("not set");
  std::expected<std::filesystem::path, std::string> local_data_dir_result = std::unexpected("not set");
  std::optional<std::string> create_window_error;  // next creations fail with this text
  bool accept_navigation = true;

  // Runs queued work (tasks, main-loop work, due timers) on the calling thread, in the order
  // it was queued, until none is left; work queued meanwhile runs too.
  void run_until_idle();
  // Moves the clock on, then runs until idle; timers come due in the order of their time.
  void advance(std::chrono::milliseconds duration);
  // Starts each queued task (not the timers) on a thread of its own, for tests whose tasks
  // block on the outside world (a child's output). Joined at destruction.
  void start_tasks_on_threads();
  // Queued tasks and main-loop work, not counting timers that are not due.
  std::size_t queued() const;

  // Simulates the user choosing a menu item / a page calling a command.
  void choose_menu_item(const std::string& id);
  std::string call_command(const std::string& window, const std::string& command);

  // Recorded calls (copies, taken under the lock).
  std::vector<platform::WindowSpec> created() const;
  std::vector<std::string> windows() const;  // labels of open windows
  std::vector<std::string> focused() const;
  std::vector<std::pair<std::string, std::string>> navigations() const;  // label, url
  std::vector<std::pair<std::string, std::string>> scripts() const;      // label, script
  std::vector<Emitted> emitted() const;
  std::vector<platform::Submenu> menus() const;
  std::vector<std::chrono::milliseconds> timers() const;  // delays given to spawn_after
  int cleanups() const;
  bool windows_hidden() const;

 private:
  struct Timer {
    std::chrono::milliseconds due;
    std::function<void()> task;
  };

  std::optional<std::function<void()>> next_due();

  mutable std::mutex mutex_;
  std::map<std::string, platform::CloseRequestHandler> windows_;
  std::vector<platform::WindowSpec> created_;
  std::vector<std::string> focused_;
  std::vector<std::pair<std::string, std::string>> navigations_;
  std::vector<std::pair<std::string, std::string>> scripts_;
  std::vector<Emitted> emitted_;
  std::vector<platform::Submenu> menus_;
  std::vector<std::chrono::milliseconds> timer_delays_;
  platform::MenuHandler menu_handler_;
  platform::CommandHandler command_handler_;
  std::vector<std::function<void()>> queue_;
  std::vector<Timer> timers_;  // in the order they were set
  std::chrono::milliseconds now_{0};
  std::vector<std::thread> threads_;
  int cleanups_ = 0;
  bool windows_hidden_ = false;
};

// The main window as the program declares it.
platform::WindowSpec main_window_spec();

}  // namespace tsy::testing
