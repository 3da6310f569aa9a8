// The first start of a newly installed version, on trial. The watcher (the previous
// version's "tsy-update-watcher", a process of its own that outlives the program that
// installed the update) starts the new version as its child with one end of a socket pair;
// the new version confirms through it once its main window shows. An exit before that, or
// no confirmation within the bound, fails the trial and the watcher goes back to the
// previous version.
//
// Why a watching process and not a marker checked at the next start: the next start is
// the new version's own, and a version that fails at start never gets to read a marker.
// The watcher is the new version's parent, so it learns of an exit from the kernel
// (the pipe's end and waitpid), which cannot be missed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace tsy::bundle {

// Names the descriptor the new version confirms through.
inline constexpr const char* kFirstStartFdVariable = "TSY_FIRST_START_FD";

struct Trial {
  std::filesystem::path root;  // the per-user bundle root
  std::string previous_version;
  std::string new_version;
  std::vector<std::string> program_args;  // without the program path
  std::chrono::milliseconds confirm_within{30'000};
  std::chrono::milliseconds stop_grace{5'000};  // SIGTERM to SIGKILL for a program that never confirmed
};

struct TrialOutcome {
  bool confirmed = false;
  std::string reason;  // why it failed, e.g. "exited with status 3 before its window showed"
};

// Starts "<root>/current/tsy-desktop" with the arguments and waits for its confirmation,
// its exit or the bound; a program still running on failure is ended. Blocks for at most
// `confirm_within` plus `stop_grace` plus one second.
TrialOutcome watch_first_start(const Trial& trial);

// The new version's side. Taken once at start, before any thread or child is started: reads
// and removes the variable and keeps the descriptor out of every child. Main thread only.
class FirstStartConfirmation {
 public:
  static FirstStartConfirmation from_environment();
  // Tells the watcher the main window shows; later calls and a start not on trial do nothing.
  void confirm();

 private:
  explicit FirstStartConfirmation(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
};

}  // namespace tsy::bundle
