/*
 * Parses an RFC 3339 date-time in one left-to-right pass and turns it into UTC seconds,
 * nanoseconds and the written offset. The parser keeps a position that digits() and literal()
 * advance; on a mismatch they store a message in error_ and return false, and run() returns that
 * message. Apart from the offset's own ranges, values are checked only once the whole text has
 * matched, so a syntax error is reported ahead of an impossible month or hour.
 */
#include "util/rfc3339.h"

namespace tsy {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; run() checks it before calling.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given proleptic Gregorian date, counting in 400-year eras
// that start on March 1st so that the leap day is the last day of each year.
std::int64_t days_from_civil(int year, int month, int day) {
  // January and February count as months 10 and 11 of the previous year.
  const int y = month <= 2 ? year - 1 : year;
  // Division truncates toward zero, so a negative y is shifted by 399 to round down: January of
  // year 0 gives y = -1, era -1 and year_of_era 399.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int year_of_era = y - era * 400;
  // The quotient is the number of days before the month, counted from March: April has index 1,
  // and (153 + 2) / 5 = 31, the length of March.
  const int day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01,
  // era is 4 and day_of_era 135080, so 584388 + 135080 - 719468 = 0.
  return static_cast<std::int64_t>(era) * 146097 + day_of_era - 719468;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Timestamp, std::string> run() {
    int year, month, day, hour, minute, second;
    if (!digits(4, "year", year) || !literal('-', "after the year") ||
        !digits(2, "month", month) || !literal('-', "after the month") ||
        !digits(2, "day", day)) {
      return std::unexpected(error_);
    }
    if (pos_ >= text_.size() || (text_[pos_] != 'T' && text_[pos_] != 't' && text_[pos_] != ' ')) {
      return std::unexpected(expected("'T', 't' or ' ' between date and time"));
    }
    ++pos_;
    if (!digits(2, "hour", hour) || !literal(':', "after the hour") ||
        !digits(2, "minute", minute) || !literal(':', "after the minute") ||
        !digits(2, "second", second)) {
      return std::unexpected(error_);
    }

    std::uint32_t nanoseconds = 0;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (pos_ >= text_.size() || !is_digit(text_[pos_])) {
        return std::unexpected(expected("a digit of the fraction of a second"));
      }
      int kept = 0;
      for (; pos_ < text_.size() && is_digit(text_[pos_]); ++pos_) {
        // Digits past the ninth are consumed but dropped, which keeps the value within 32 bits.
        if (kept < 9) nanoseconds = nanoseconds * 10 + (text_[pos_] - '0'), ++kept;
      }
      // Scales a short fraction: ".25" is read as 25 with two digits kept, then multiplied by ten
      // seven times to 250000000.
      for (; kept < 9; ++kept) nanoseconds *= 10;
    }

    int offset_minutes = 0;
    if (pos_ < text_.size() && (text_[pos_] == 'Z' || text_[pos_] == 'z')) {
      ++pos_;
    } else if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      const int sign = text_[pos_] == '-' ? -1 : 1;
      ++pos_;
      int offset_hour, offset_minute;
      if (!digits(2, "offset hour", offset_hour) || !literal(':', "in the offset") ||
          !digits(2, "offset minute", offset_minute)) {
        return std::unexpected(error_);
      }
      if (offset_hour > 23) return std::unexpected(out_of_range("offset hour", offset_hour, "00-23"));
      if (offset_minute > 59) {
        return std::unexpected(out_of_range("offset minute", offset_minute, "00-59"));
      }
      offset_minutes = sign * (offset_hour * 60 + offset_minute);
    } else {
      return std::unexpected(expected("'Z', 'z', '+' or '-' starting the time offset"));
    }
    if (pos_ != text_.size()) {
      return std::unexpected("unexpected character after the time offset at offset " +
                             std::to_string(pos_));
    }

    if (month < 1 || month > 12) return std::unexpected(out_of_range("month", month, "01-12"));
    // Must follow the month check, because days_in_month indexes by month.
    if (day < 1 || day > days_in_month(year, month)) {
      return std::unexpected("day " + two_digits(day) + " is out of range for " +
                             std::string(text_.substr(0, 7)));
    }
    if (hour > 23) return std::unexpected(out_of_range("hour", hour, "00-23"));
    if (minute > 59) return std::unexpected(out_of_range("minute", minute, "00-59"));
    if (second > 60) return std::unexpected(out_of_range("second", second, "00-60"));
    // The leap second is judged in UTC: 00:59:60+01:00 gives 59 - 60 = -1, and adding 1440 before
    // the second remainder makes it 1439, which is 23:59.
    const int utc_minute_of_day = ((hour * 60 + minute - offset_minutes) % 1440 + 1440) % 1440;
    if (second == 60 && utc_minute_of_day != 23 * 60 + 59) {
      return std::unexpected(std::string("second 60 (a leap second) is only valid at 23:59 UTC"));
    }

    Timestamp t;
    t.unix_seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                     second - offset_minutes * 60;
    t.nanoseconds = nanoseconds;
    t.offset_seconds = offset_minutes * 60;
    return t;
  }

 private:
  std::string expected(std::string_view what) const {
    return "expected " + std::string(what) + " at offset " + std::to_string(pos_);
  }

  static std::string two_digits(int value) {
    return (value < 10 ? "0" : "") + std::to_string(value);
  }

  static std::string out_of_range(std::string_view field, int value, std::string_view range) {
    return std::string(field) + " " + two_digits(value) + " is out of range " + std::string(range);
  }

  // Reads exactly `count` digits. On failure pos_ stays at the offending character, so the message
  // gives its offset.
  bool digits(int count, std::string_view field, int& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ >= text_.size() || !is_digit(text_[pos_])) {
        error_ = expected(std::to_string(count) + " digits for the " + std::string(field));
        return false;
      }
      value = value * 10 + (text_[pos_++] - '0');
    }
    return true;
  }

  bool literal(char c, std::string_view where) {
    if (pos_ >= text_.size() || text_[pos_] != c) {
      error_ = expected("'" + std::string(1, c) + "' " + std::string(where));
      return false;
    }
    ++pos_;
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  return Parser(text).run();
}

}  // namespace tsy
