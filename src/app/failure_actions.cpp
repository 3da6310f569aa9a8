#include "app/failure_actions.h"

namespace tsy::app {

std::vector<std::string> failure_view_commands() { return {kRestartCommand, kOpenLogCommand}; }

std::expected<std::filesystem::path, std::string> event_log_file(platform::Shell& shell) {
  auto local = shell.app_local_data_dir();
  if (!local) return local;
  return *local / "logs" / "tsy-desktop.jsonl";
}

std::string handle_failure_command(const FailureActions& actions, const std::string& command) {
  if (command == kRestartCommand) {
    actions.log.record("app", "restart", "relaunching");
    if (actions.stop_backend) actions.stop_backend();
    actions.shell.restart();
  }
  if (command != kOpenLogCommand) return "null";
  auto file = event_log_file(actions.shell);
  std::expected<void, std::string> opened = file ? actions.open_with_default_handler(*file)
                                                 : std::unexpected(file.error());
  const std::string result = opened ? "opened " + file->string() : "failed: " + opened.error();
  actions.log.record("app", "open-log", result);
  return opened ? "true" : "false";
}

}  // namespace tsy::app
