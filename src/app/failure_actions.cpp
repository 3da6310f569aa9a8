/*
 * Carries out the failure view's commands and answers with JSON text. Opening the log tries the
 * default handler and then the folder, giving "true" if either worked and "false" if neither did;
 * a restart answers "null" without waiting for its outcome.
 */
#include "app/failure_actions.h"

#include "app/lifecycle.h"

namespace tsy::app {

std::vector<std::string> failure_view_commands() { return {kRestartCommand, kOpenLogCommand}; }

std::expected<std::filesystem::path, std::string> event_log_file(platform::Shell& shell) {
  auto local = shell.app_local_data_dir();
  if (!local) return local;
  return *local / "logs" / "tsy-desktop.jsonl";
}

std::string handle_failure_command(const FailureActions& actions, const std::string& command) {
  if (command == kRestartCommand) {
    // Recorded before the restart task is queued, so it precedes whatever that task logs.
    actions.log.record("app", "restart", "relaunching");
    restart_program(actions.shell, actions.stop_backend);
    return "null";
  }
  if (command != kOpenLogCommand) return "null";
  auto file = event_log_file(actions.shell);
  // An unknown path becomes the open error, so one record below covers both kinds of failure.
  std::expected<void, std::string> opened = file ? actions.open_with_default_handler(*file)
                                                 : std::unexpected(file.error());
  const std::string result = opened ? "opened " + file->string() : "failed: " + opened.error();
  actions.log.record("app", "open-log", result);
  // Without a path there is no folder to show either, so only a failed handler goes on to the
  // fallback.
  if (opened || !file) return opened ? "true" : "false";
  // Nothing opens the file itself: the user still gets to it through its folder.
  const auto shown = actions.show_in_folder(*file);
  if (!shown) {
    actions.log.record("app", "open-log", "fallback failed: " + shown.error());
    return "false";
  }
  actions.log.record("app", "open-log",
                     *shown == platform::FolderShown::FileSelected ? "fallback: selected in its folder"
                                                                    : "fallback: opened its folder");
  return "true";
}

}  // namespace tsy::app
