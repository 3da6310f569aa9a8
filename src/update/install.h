// The install task's progress throttle and the clean-up of hand-off folders left by earlier runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/event_log.h"
#include "update/update_state.h"

namespace tsy::update {

inline constexpr std::uint64_t kProgressStep = 524'288;

// Throttles download progress to one Progress event per kProgressStep bytes received;
// bytes below the step after the last event are never reported.
class ProgressThrottle {
 public:
  std::optional<events::Progress> add(std::uint64_t chunk, std::optional<std::uint64_t> total);

 private:
  std::uint64_t unreported_ = 0;
};

// Removes the hand-off folders of `product_name` that no running instance holds (see
// platform/owned_dir.h): what a download killed partway left in the temporary folder.
// Records ("update", "cleanup", "removed <folder>") for each. Blocks on the file system, so
// run it as a task of its own; any thread.
void remove_abandoned_downloads(EventLog& log, const std::string& product_name);

// Removes the hand-off folders of `product_name` that were given to an installer
// (platform::remove_given_away_temp_dirs) for a version older than `running_version`: a
// newer version runs, so that installer has ended. A folder of the running version or a
// newer one stays: its installer may still be running (the one that started this very
// program ends after it). Records ("update", "cleanup", "removed <folder>") for each.
// Blocks on the file system, so run it as a task of its own; any thread.
void remove_finished_hand_offs(EventLog& log, const std::string& product_name, const std::string& running_version);

}  // namespace tsy::update
