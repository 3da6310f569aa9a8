// When a background check may be skipped.
#pragma once

#include <cstdint>
#include <optional>

namespace tsy::update {

// Inclusive: a background check this soon after the last completed one is skipped.
inline constexpr std::uint64_t kDailyWindowMs = 86'399'999;

// True when `last_check_at` is at most kDailyWindowMs before `now`. A last check in the
// future (the clock was set back) does not count.
bool checked_within_last_day(std::optional<std::uint64_t> last_check_at, std::uint64_t now);

}  // namespace tsy::update
