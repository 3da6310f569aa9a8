/*
 * Parses, prints and orders semantic versions, with two small helpers for version text. Parsing
 * walks the text once: three dotted numbers, an optional pre-release list after '-', then optional
 * build metadata after '+'; the first failure is returned as a message. Ordering looks at the
 * numbers, then the pre-release, then the build metadata, so versions that differ only in build
 * metadata still rank one above the other. Identifiers stay text, so numeric ones may have any
 * length.
 */
#include "util/semver.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace tsy {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The empty check is needed because all_of is true for an empty range.
bool is_numeric(std::string_view id) { return !id.empty() && std::ranges::all_of(id, is_digit); }

// The offending character for a message: printable ASCII as itself, anything else as \xNN.
std::string quoted_char(char c) {
  // Without this, a byte such as 0xC3 in a signed char would widen to a negative int and print as
  // FFFFFFC3.
  auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) return std::string{'\'', c, '\''};
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "'\\x%02X'", byte);
  return buffer;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Version, std::string> run() {
    if (text_.empty()) return std::unexpected("empty string, expected a semantic version");
    Version v;
    auto major = number("major");
    if (!major) return std::unexpected(major.error());
    v.major = *major;
    if (auto dot = expect_dot("major", "minor"); !dot) return std::unexpected(dot.error());
    auto minor = number("minor");
    if (!minor) return std::unexpected(minor.error());
    v.minor = *minor;
    if (auto dot = expect_dot("minor", "patch"); !dot) return std::unexpected(dot.error());
    auto patch = number("patch");
    if (!patch) return std::unexpected(patch.error());
    v.patch = *patch;
    // Past this check only '-', '+' or the end can follow, so the two branches below need no error
    // case of their own.
    if (pos_ < text_.size() && text_[pos_] != '-' && text_[pos_] != '+') {
      return std::unexpected("unexpected character " + quoted_char(text_[pos_]) +
                             " after patch version number");
    }

    if (pos_ < text_.size() && text_[pos_] == '-') {
      ++pos_;
      // Only the first '-' separates; later ones belong to identifiers, so 1.0.0-a-b has the
      // single identifier a-b.
      auto pre = identifiers("pre-release identifier", true);
      if (!pre) return std::unexpected(pre.error());
      v.pre = std::move(*pre);
    }
    if (pos_ < text_.size()) {  // only '+' is left here
      ++pos_;
      auto build = identifiers("build metadata", false);
      if (!build) return std::unexpected(build.error());
      v.build = std::move(*build);
    }
    return v;
  }

 private:
  std::expected<std::uint64_t, std::string> number(std::string_view part) {
    const std::string what = std::string(part) + " version number";
    if (pos_ >= text_.size()) return std::unexpected("unexpected end of input while parsing " + what);
    if (!is_digit(text_[pos_])) {
      return std::unexpected("unexpected character " + quoted_char(text_[pos_]) +
                             " while parsing " + what);
    }
    if (text_[pos_] == '0' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1])) {
      return std::unexpected("invalid leading zero in " + what);
    }
    std::uint64_t value = 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (; pos_ < text_.size() && is_digit(text_[pos_]); ++pos_) {
      const unsigned digit = text_[pos_] - '0';
      // Tested before multiplying, so the product cannot wrap. The maximum ends in 5:
      // 1844674407370955161 may still take a digit up to 5, but for 6 the limit drops to
      // 1844674407370955160.
      if (value > (kMax - digit) / 10) return std::unexpected(what + " does not fit in 64 bits");
      value = value * 10 + digit;
    }
    return value;
  }

  std::expected<void, std::string> expect_dot(std::string_view after, std::string_view next) {
    if (pos_ >= text_.size()) {
      return std::unexpected("unexpected end of input while parsing " + std::string(next) +
                             " version number");
    }
    if (text_[pos_] != '.') {
      return std::unexpected("unexpected character " + quoted_char(text_[pos_]) + " after " +
                             std::string(after) + " version number");
    }
    ++pos_;
    return {};
  }

  // Dot-separated identifiers up to '+' (pre-release) or the end (build metadata).
  std::expected<std::vector<std::string>, std::string> identifiers(std::string_view what,
                                                                   bool pre_release) {
    std::vector<std::string> out;
    while (true) {
      const size_t start = pos_;
      while (pos_ < text_.size() && is_identifier_char(text_[pos_])) ++pos_;
      const std::string_view id = text_.substr(start, pos_ - start);
      // In a pre-release, '+' ends the list and stays unconsumed for run(); in build metadata it
      // falls through to the unexpected-character error.
      const bool at_end = pos_ == text_.size() || (pre_release && text_[pos_] == '+');
      if (!at_end && text_[pos_] != '.') {
        return std::unexpected("unexpected character " + quoted_char(text_[pos_]) + " in " +
                               std::string(what));
      }
      // Catches "1.0.0-", "1.0.0-a..b" and also a trailing dot, which sends the loop round once
      // more to an empty segment.
      if (id.empty()) return std::unexpected("empty identifier segment in " + std::string(what));
      // For a pre-release 01 is refused, while 0 and 01a pass; build metadata may be 01.
      if (pre_release && is_numeric(id) && id.size() > 1 && id[0] == '0') {
        return std::unexpected("invalid leading zero in " + std::string(what));
      }
      out.emplace_back(id);
      if (at_end) return out;
      ++pos_;  // the '.'
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Digit strings of any length compare by value without converting them.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // An all-zero string yields npos, which min turns into the size, leaving no digits.
  const auto a_digits = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  const auto b_digits = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  // Without leading zeros the longer string is the larger number, so 9 ranks below 10; equal
  // lengths compare correctly as text.
  if (auto c = a_digits.size() <=> b_digits.size(); c != 0) return c;
  if (auto c = a_digits <=> b_digits; c != 0) return c;
  // Equal values written with different leading zeros still get an order, 1 below 01; among parsed
  // versions this arises only in build metadata.
  return a.size() <=> b.size();
}

// Two numeric identifiers compare by value, a numeric one ranks below any other kind, and the rest
// compare as text: 2 < 10 < 1a < a.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = is_numeric(a), b_numeric = is_numeric(b);
  if (a_numeric && b_numeric) return compare_numeric(a, b);
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

// Identifier by identifier; when one list is a prefix of the other the longer one wins.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += '.';
    out += ids[i];
  }
  return out;
}

}  // namespace

std::expected<Version, std::string> Version::parse(std::string_view text) {
  return Parser(text).run();
}

// Parsing refuses leading zeros in the three numbers and empty identifiers, so a parsed version
// prints back as the text it came from.
std::string Version::to_string() const {
  std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre.empty()) out += '-' + join(pre);
  if (!build.empty()) out += '+' + join(build);
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // No build metadata is an empty list, which the prefix rule ranks below any.
  return compare_identifiers(a.build, b.build);
}

// Drops the whole leading run of 'v': vv1.2 gives 1.2, and text of nothing but 'v' gives an empty
// view. The result points into the caller's text.
std::string_view strip_leading_v(std::string_view text) {
  return text.substr(std::min(text.find_first_not_of('v'), text.size()));
}

// Encodes control bytes, '+' and bytes from 0x7F up, so 1.0.0+b1 becomes 1.0.0%2Bb1. Everything
// else, including a space, '/' and '%', is copied as it is.
std::string percent_encode_version(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == '+' || byte >= 0x7F) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tsy
