// Watching the runtime: its announced address, its output tail, its exit, the start-up
// timeout, and showing failures in the loading page.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/launch.h"
#include "platform/process.h"

namespace tsy::backend {

inline constexpr std::chrono::seconds kStartupTimeout{60};

// The address of an announce line ("tsy web:" then an http:// or https:// address, white
// space around either trimmed), or nullopt for any other line.
std::optional<std::string_view> announced_address(std::string_view line);

// The last 40 non-blank output lines, oldest first.
class OutputTail {
 public:
  static constexpr size_t kCapacity = 40;
  OutputTail();
  void push(std::string line);
  // The lines joined with line feeds, without a final one.
  std::string joined() const;

 private:
  std::vector<std::string> lines_;
  size_t oldest_ = 0;  // index of the oldest line once the tail is full
};

// "sidecar exited code=Some(1) signal=None\n<tail>".
std::string exit_reason(const platform::Terminated& terminated, const OutputTail& tail);

// The output watcher: runs on a background task until the output stream ends.
void watch_output(const Supervisor& supervisor, platform::OutputReceiver output);
// The start-up watchdog, run kStartupTimeout after the spawn: reports a crash if the backend
// is still starting.
void startup_watchdog(const Supervisor& supervisor);
// Logs the crash, applies Crashed and, when accepted, shows the reason.
void report_crash(const Supervisor& supervisor, const std::string& reason);
// Calls the loading page's failure function in the main window, if there is one.
void show_failure(const Supervisor& supervisor, const std::string& text);

}  // namespace tsy::backend
