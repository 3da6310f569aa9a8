// A window shell for fast tests: records every call, runs tasks on plain threads, never sleeps.
#pragma once

#include <condition_variable>
#include <map>
#include <thread>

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

  explicit RecordingShell(std::shared_ptr<const Config> config = default_config());
  ~RecordingShell() override;

  static std::shared_ptr<const Config> default_config();

  bool has_window(const std::string& label) override;
  std::expected<void, std::string> create_window(const WindowSpec& spec,
                                                 platform::CloseRequestHandler on_close_request) override;
  void focus_window(const std::string& label) override;
  void request_close(const std::string& label) override;
  bool navigate(const std::string& label, const std::string& url) override;
  bool eval(const std::string& label, const std::string& script) override;
  void emit(const std::string& label, const std::string& event, const std::string& json) override;
  std::expected<void, std::string> set_app_menu(const platform::Submenu& extra) override;
  void set_menu_handler(platform::MenuHandler handler) override;
  void set_command_handler(platform::CommandHandler handler) override;
  std::expected<std::filesystem::path, std::string> resource_dir() override;
  std::expected<std::filesystem::path, std::string> app_data_dir() override;
  std::expected<std::filesystem::path, std::string> app_local_data_dir() override;
  void spawn(std::function<void()> task) override;
  void sleep(std::chrono::milliseconds duration) override;
  [[noreturn]] void restart() override;
  void cleanup_before_exit() override;
  [[noreturn]] void exit_process(int status) override;

  // Test controls.
  std::expected<std::filesystem::path, std::string> resource_dir_result = std::unexpected("not set");
  std::expected<std::filesystem::path, std::string> app_data_dir_result = std::unexpected("not set");
  std::expected<std::filesystem::path, std::string> local_data_dir_result = std::unexpected("not set");
  std::optional<std::string> create_window_error;  // next creations fail with this text
  bool accept_navigation = true;

  // Joins every task spawned so far (and those they spawn).
  void wait_for_tasks();
  // Simulates the user choosing a menu item / a page calling a command.
  void choose_menu_item(const std::string& id);
  std::string call_command(const std::string& window, const std::string& command);

  // Recorded calls (copies, taken under the lock).
  std::vector<WindowSpec> created() const;
  std::vector<std::string> windows() const;  // labels of open windows
  std::vector<std::string> focused() const;
  std::vector<std::pair<std::string, std::string>> navigations() const;  // label, url
  std::vector<std::pair<std::string, std::string>> scripts() const;      // label, script
  std::vector<Emitted> emitted() const;
  std::vector<platform::Submenu> menus() const;
  std::vector<std::chrono::milliseconds> sleeps() const;
  int cleanups() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, platform::CloseRequestHandler> windows_;
  std::vector<WindowSpec> created_;
  std::vector<std::string> focused_;
  std::vector<std::pair<std::string, std::string>> navigations_;
  std::vector<std::pair<std::string, std::string>> scripts_;
  std::vector<Emitted> emitted_;
  std::vector<platform::Submenu> menus_;
  std::vector<std::chrono::milliseconds> sleeps_;
  platform::MenuHandler menu_handler_;
  platform::CommandHandler command_handler_;
  std::vector<std::thread> tasks_;
  int cleanups_ = 0;
};

}  // namespace tsy::testing
