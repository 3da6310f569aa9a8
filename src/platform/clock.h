// Wall-clock time in whole milliseconds since 1970-01-01T00:00:00Z (0 before that).
#pragma once

#include <cstdint>

namespace tsy::platform {

std::uint64_t now_ms();

// Windows' precise system time (100-nanosecond ticks since 1601-01-01 UTC) in milliseconds
// since 1970, 0 before that.
constexpr std::uint64_t unix_ms_from_windows_ticks(std::uint64_t ticks) {
  constexpr std::uint64_t kUnixEpochTicks = 116444736000000000;
  return ticks < kUnixEpochTicks ? 0 : (ticks - kUnixEpochTicks) / 10000;
}

}  // namespace tsy::platform
