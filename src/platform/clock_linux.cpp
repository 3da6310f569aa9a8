/*
 * Reads the real-time clock, which can jump when the system time is set.
 */
#include "platform/clock.h"

#include <time.h>

namespace tsy::platform {

std::uint64_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 0;
  // 5 s and 1999999 ns give 5001.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

}  // namespace tsy::platform
