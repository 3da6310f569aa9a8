// Wall-clock time in whole milliseconds since 1970-01-01T00:00:00Z (0 before that).
#pragma once

#include <cstdint>

namespace tsy::platform {

std::uint64_t now_ms();

}  // namespace tsy::platform
