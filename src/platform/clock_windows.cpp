/*
 * Reads the precise system time as Unix milliseconds.
 */
#include <windows.h>

#include "platform/clock.h"

namespace tsy::platform {

std::uint64_t now_ms() {
  FILETIME now;
  ::GetSystemTimePreciseAsFileTime(&now);
  // The high half is widened first, as a 32-bit value cannot be shifted by 32.
  return unix_ms_from_windows_ticks((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

}  // namespace tsy::platform
