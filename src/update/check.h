// When a background check may be skipped, and whether a check offers a release rolled out
// to a share of installations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace tsy::update {

// Inclusive: a background check this soon after the last completed one is skipped.
inline constexpr std::uint64_t kDailyWindowMs = 86'399'999;

// True when `last_check_at` is at most kDailyWindowMs before `now`. A last check in the
// future (the clock was set back) does not count.
bool checked_within_last_day(std::optional<std::uint64_t> last_check_at, std::uint64_t now);

enum class RolloutAnswer {
  Offer,     // the release is offered
  HoldBack,  // not to this installation yet: a background check outside the share
  Stop,      // to nobody: the share is 0
};

// A release offered to `share` percent of installations (none: all). A manual check is
// always offered it unless the share is 0; a background check only when the installation's
// number falls within the share. `number` is asked only then, so that it is drawn when first
// needed.
RolloutAnswer rollout_answer(std::optional<int> share, bool manual, const std::function<int()>& number);

}  // namespace tsy::update
