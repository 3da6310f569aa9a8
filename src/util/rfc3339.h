// RFC 3339 date-time parsing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tsy {

struct Timestamp {
  std::int64_t unix_seconds = 0;  // UTC
  std::uint32_t nanoseconds = 0;
  std::int32_t offset_seconds = 0;  // the offset as written
};

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

}  // namespace tsy
