// The installation's roll-out number: drawn once, uniformly from 0 to 9999, and kept in
// "rollout.json" beside "update.json". A release the feed offers to a share of
// installations reaches those whose number falls within it. The number stays on this
// machine: it is in no request. Callable from any thread; serialising the draw and its
// save is the Updater's job.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/event_log.h"

namespace tsy::update {

inline constexpr int kRolloutNumbers = 10'000;

// Whether an installation with `number` (0 to 9999) is among the first `share` percent.
constexpr bool within_rollout(int number, int share) { return number < share * (kRolloutNumbers / 100); }

// "rollout.json" in the folder of `prefs_path`; empty when that is empty (no data folder).
std::filesystem::path rollout_path(const std::filesystem::path& prefs_path);

// The file format: {"number":N}, compact, no newline.
std::string format_rollout(int number);

// Reads the file's text: an object whose "number" is an integer from 0 to 9999 (other keys
// ignored). Fails with what is wrong, e.g. "not JSON".
std::expected<int, std::string> parse_rollout(std::string_view text);

// A fresh number from std::random_device (the system's random source, or the processor's).
int draw_rollout_number();

// The number in `path`. When the file is missing (silently), unreadable or damaged (with a
// "load-rollout" record) a new number is drawn and saved, with a "save-rollout" record of
// "ok" or "failed: {}"; the new number serves either way.
int load_rollout_number(EventLog& log, const std::filesystem::path& path);

}  // namespace tsy::update
