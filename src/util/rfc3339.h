// RFC 3339 date-time parsing (the release feed's "pub_date"). Pure; callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tsy {

struct Timestamp {
  std::int64_t unix_seconds = 0;    // UTC seconds since 1970-01-01T00:00:00Z (negative before)
  std::uint32_t nanoseconds = 0;    // 0..999999999
  std::int32_t offset_seconds = 0;  // the offset as written ("-00:00" and "Z" give 0)

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Parses "YYYY-MM-DD" 'T' / 't' / ' ' "hh:mm:ss", an optional fraction of any number of
// digits (the first nine are kept as nanoseconds, the rest are dropped), and 'Z', 'z' or
// "+hh:mm" / "-hh:mm". Checks month, day of month (leap years included), hour, minute,
// second and the offset's ranges. Second 60 is accepted only where a leap second can be,
// at 23:59 UTC; it counts as the first second of the next day, since Unix time has no
// leap seconds. Fails with a short message naming the field or offset at fault.
std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

}  // namespace tsy
