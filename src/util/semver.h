// Semantic versions: parse, normalised text form, ordering with build metadata as last tie-breaker.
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

  // Strict SemVer 2.0.0 text; no leading "v".
  static std::expected<Version, std::string> parse(std::string_view text);
  std::string to_string() const;  // normalised form

  // Precedence, then build metadata (none ranks below any), identifier by identifier.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// Removes every leading 'v' (as the release-feed reader does).
std::string_view strip_leading_v(std::string_view text);

// Percent-encodes control bytes, '+', DEL and bytes >= 0x80 as upper-case %XX.
std::string percent_encode_version(std::string_view text);

}  // namespace tsy
