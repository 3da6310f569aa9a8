// Semantic versions (SemVer 2.0.0): strict parsing, normalised text form, and a total order
// that uses build metadata as the last tie-breaker. Pure functions; callable from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tsy {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build identifiers

  // Strict SemVer 2.0.0 text, no leading "v" and no surrounding blanks: the three numbers
  // without leading zeros and within 64 bits; identifiers non-empty and made of
  // [0-9A-Za-z-]; numeric pre-release identifiers without leading zeros (build identifiers
  // may have them). Fails with a short message naming the offending part, for example
  // "unexpected character 'x' while parsing minor version number".
  static std::expected<Version, std::string> parse(std::string_view text);

  // "major.minor.patch", then "-" and the pre-release identifiers joined by ".", then "+"
  // and the build identifiers joined by "."; each part only when present.
  std::string to_string() const;

  // Major, minor, patch numerically; no pre-release ranks above any pre-release; then
  // pre-release identifiers one by one (numeric ones by value and below alphanumeric ones,
  // alphanumeric ones byte-wise; the longer list wins when one is a prefix of the other);
  // then build metadata the same way, where no build metadata ranks below any. Numeric
  // identifiers of equal value but different spelling ("01" and "1", only possible in
  // build metadata) order by length, so that equality means the same identifiers.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// Removes every leading 'v' (as the release-feed reader does): "vv1.0.0" -> "1.0.0".
std::string_view strip_leading_v(std::string_view text);

// Percent-encodes control bytes (0x00-0x1F), '+', DEL (0x7F) and bytes >= 0x80 as "%" and
// two upper-case hex digits; every other byte stays. "1.2.0+7" -> "1.2.0%2B7".
std::string percent_encode_version(std::string_view text);

}  // namespace tsy
