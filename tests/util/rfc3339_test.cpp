/*
 * Checks parse_rfc3339 from both sides: texts it must turn into an instant, and texts it must
 * refuse with one exact message. Each test walks a table and looks at has_value before it reads
 * the result or the error. That check is fatal, so the first row with the wrong outcome ends its
 * test, while a wrong field or message is recorded and the walk goes on.
 */
#include "util/rfc3339.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tsy {
namespace {

TEST(Rfc3339, Accepts) {
  // The seconds are in UTC, that is, the written time minus its offset, and the offset is kept
  // beside them: 23:59:59+23:59 on the first day of 1970 gives 86399 - 86340 = 59. Nanoseconds
  // count forward from that second even before 1970, so the 1937 row pairs -1041337173 with
  // 870000000, which means -1041337172.13.
  struct Case {
    std::string text;
    std::int64_t unix_seconds;
    std::uint32_t nanoseconds;
    std::int32_t offset_seconds;
  };
  // Long fractions are cut, not rounded: thirteen nines give 999999999 and leave the second at 0.
  // In the last row, 15:59 at -08:00 is 23:59 UTC, so second 60 is allowed, and its half second
  // survives the move to the next day.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"1985-04-12T23:20:50.52Z", 482196050, 520000000, 0},
      {"1996-12-19T16:39:57-08:00", 851042397, 0, -8 * 3600},
      {"1937-01-01T12:00:27.87+00:20", -1041337173, 870000000, 20 * 60},
      // Lower-case separators and a blank between date and time.
      {"1970-01-01t00:00:00z", 0, 0, 0},
      {"1970-01-01 00:00:00Z", 0, 0, 0},
      {"1970-01-01T00:00:00-00:00", 0, 0, 0},
      // Fractions of any length; digits past nanoseconds are dropped.
      {"1970-01-01T00:00:00.1Z", 0, 100000000, 0},
      {"1970-01-01T00:00:00.000000001Z", 0, 1, 0},
      {"1970-01-01T00:00:00.9999999999999Z", 0, 999999999, 0},
      // Leap years, and days of a month.
      {"2024-02-29T12:00:00Z", 1709208000, 0, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},
      {"1900-02-28T00:00:00Z", -2203977600, 0, 0},
      {"2023-04-30T00:00:00Z", 1682812800, 0, 0},
      {"2023-12-31T00:00:00Z", 1703980800, 0, 0},
      // Full year range.
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
      {"1970-01-01T23:59:59+23:59", 86399 - (23 * 3600 + 59 * 60), 0, 23 * 3600 + 59 * 60},
      // A leap second at 23:59 UTC, written in UTC or in a local offset; it counts as the
      // first second of the next day.
      {"1990-12-31T23:59:60Z", 662688000, 0, 0},
      {"1990-12-31T15:59:60.5-08:00", 662688000, 500000000, -8 * 3600},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->unix_seconds, c.unix_seconds) << c.text;
    EXPECT_EQ(parsed->nanoseconds, c.nanoseconds) << c.text;
    EXPECT_EQ(parsed->offset_seconds, c.offset_seconds) << c.text;
  }
}

TEST(Rfc3339, RejectsWithMessage) {
  // Errors of form give the zero-based offset where reading stopped, not where the field began: in
  // "1985-4-12..." the month starts at 5, but the missing digit is reported at 6. When the text
  // ends early, the offset is its length, as with 10 for a bare date. Errors of range name the
  // value and no offset. Second 60 passes the range check and is then judged in UTC, so
  // 23:59:60+01:00 is refused because it is 22:59 UTC.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "expected 4 digits for the year at offset 0"},
      {"85-04-12T23:20:50Z", "expected 4 digits for the year at offset 2"},
      {"1985/04/12T23:20:50Z", "expected '-' after the year at offset 4"},
      {"1985-4-12T23:20:50Z", "expected 2 digits for the month at offset 6"},
      {"1985-04-1T23:20:50Z", "expected 2 digits for the day at offset 9"},
      {"1985-04-12", "expected 'T', 't' or ' ' between date and time at offset 10"},
      {"1985-04-12_23:20:50Z", "expected 'T', 't' or ' ' between date and time at offset 10"},
      {"1985-04-12T23:20Z", "expected ':' after the minute at offset 16"},
      {"1985-04-12T23.20:50Z", "expected ':' after the hour at offset 13"},
      {"1985-04-12T23:20:5Z", "expected 2 digits for the second at offset 18"},
      {"1985-04-12T23:20:50", "expected 'Z', 'z', '+' or '-' starting the time offset at offset 19"},
      {"1985-04-12T23:20:50.Z", "expected a digit of the fraction of a second at offset 20"},
      {"1985-04-12T23:20:50,5Z", "expected 'Z', 'z', '+' or '-' starting the time offset at offset 19"},
      {"1985-04-12T23:20:50+0100", "expected ':' in the offset at offset 22"},
      {"1985-04-12T23:20:50+01", "expected ':' in the offset at offset 22"},
      {"1985-04-12T23:20:50+1:00", "expected 2 digits for the offset hour at offset 21"},
      {"1985-04-12T23:20:50ZZ", "unexpected character after the time offset at offset 20"},
      {"1985-04-12T23:20:50Z ", "unexpected character after the time offset at offset 20"},
      {"1985-04-12T23:20:50+01:00:00", "unexpected character after the time offset at offset 25"},
      {"1985-00-12T23:20:50Z", "month 00 is out of range 01-12"},
      {"1985-13-12T23:20:50Z", "month 13 is out of range 01-12"},
      {"1985-04-00T23:20:50Z", "day 00 is out of range for 1985-04"},
      {"1985-04-31T23:20:50Z", "day 31 is out of range for 1985-04"},
      {"2023-02-29T00:00:00Z", "day 29 is out of range for 2023-02"},
      {"1900-02-29T00:00:00Z", "day 29 is out of range for 1900-02"},
      {"2024-02-30T00:00:00Z", "day 30 is out of range for 2024-02"},
      {"1985-01-32T00:00:00Z", "day 32 is out of range for 1985-01"},
      {"1985-04-12T24:00:00Z", "hour 24 is out of range 00-23"},
      {"1985-04-12T23:60:00Z", "minute 60 is out of range 00-59"},
      {"1985-04-12T23:59:61Z", "second 61 is out of range 00-60"},
      {"1985-04-12T23:20:50+24:00", "offset hour 24 is out of range 00-23"},
      {"1985-04-12T23:20:50-01:60", "offset minute 60 is out of range 00-59"},
      {"1990-12-31T12:30:60Z", "second 60 (a leap second) is only valid at 23:59 UTC"},
      {"1990-12-31T23:59:60+01:00", "second 60 (a leap second) is only valid at 23:59 UTC"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    // The whole message is compared, so a change to the wording or to an offset in the parser must
    // be made in this table too.
    EXPECT_EQ(parsed.error(), message) << text;
  }
}

}  // namespace
}  // namespace tsy
