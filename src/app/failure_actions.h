// The loading page's failure view and its two actions, "Restart Tessaly" and "Open Log": the
// only commands the main window's own page may call.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/event_log.h"
#include "platform/app_shell.h"

namespace tsy::app {

inline constexpr const char* kRestartCommand = "app_restart";
inline constexpr const char* kOpenLogCommand = "app_open_log";

// The commands the failure view calls, for the shell's list of a window's allowed commands.
std::vector<std::string> failure_view_commands();

// The event log's file below the shell's local data folder: <local>/logs/tsy-desktop.jsonl.
std::expected<std::filesystem::path, std::string> event_log_file(platform::Shell& shell);

struct FailureActions {
  platform::Shell& shell;
  EventLog& log;
  std::function<void()> stop_backend;  // returns once the backend has stopped
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_with_default_handler;
  std::function<std::expected<platform::FolderShown, std::string>(const std::filesystem::path&)> show_in_folder;
};

// Runs a failure-view command on the main thread and returns its JSON result ("null" for a
// command it does not know). app_restart records "app"/"restart" "relaunching", hides the
// windows and returns; a background task then stops the backend and restarts the program.
// app_open_log records "app"/"open-log" "opened <path>" or "failed: <why>"; when the file's
// handler failed (a stock Windows has none for .jsonl), it shows the file in its folder and
// records which way: "fallback: selected in its folder", "fallback: opened its folder" or
// "fallback failed: <why>".
std::string handle_failure_command(const FailureActions& actions, const std::string& command);

}  // namespace tsy::app
