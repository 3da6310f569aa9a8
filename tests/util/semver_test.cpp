/*
 * Checks how versions are parsed, ordered, printed and prepared for use in URLs. The ordering
 * tests build their operands from text through a shared helper, so they rely on parsing as well as
 * comparison. The parsing tests compare the separate fields, print the result back, and pin the
 * exact message for each refused text. The remaining tests cover two text helpers that are called
 * on plain strings, without parsing a version first.
 */
#include "util/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tsy {
namespace {

// A text that does not parse is recorded as a non-fatal failure, and a default Version is returned
// so that the caller's comparison can still run. Such a failure may therefore be followed by a
// second one from the comparison itself.
Version v(std::string_view text) {
  auto parsed = Version::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
  return parsed.value_or(Version{});
}

TEST(VersionOrder, AscendingChainsAreStrictlyOrdered) {
  // Each chain rises from left to right. Identifiers are compared one by one, and a list that is
  // the start of a longer one ranks lower, so +10 comes before +10.1; a numeric identifier ranks
  // below an alphanumeric one, so +10.1 comes before +a. The 20-digit pre-release number is below
  // the 21-digit one, although comparing them as text would put the '1' first. Build 01 equals 1
  // in value, so its length places it after 1 but still before 2.
  const std::vector<std::vector<std::string>> chains = {
      // Precedence list of the SemVer 2.0.0 text.
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
       "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"},
      {"1.0.0", "2.0.0", "2.1.0", "2.1.1"},
      // Numbers compare as numbers, not as text.
      {"1.9.0", "1.10.0"},
      {"0.0.9", "0.0.10", "0.1.0", "0.10.0", "1.0.0"},
      {"18446744073709551614.0.0", "18446744073709551615.0.0"},
      // Build metadata breaks the remaining tie; none ranks below any.
      {"0.1.0", "0.1.0+1"},
      {"1.0.0", "1.0.0+1", "1.0.0+2", "1.0.0+10", "1.0.0+10.1", "1.0.0+a"},
      {"1.0.0-rc.1", "1.0.0-rc.1+build", "1.0.0"},
      // Pre-release numeric identifiers beyond 64 bits still compare by value.
      {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000", "1.0.0-a"},
      // Alphanumeric identifiers compare byte-wise in ASCII: '-' < digits < upper < lower.
      {"1.0.0-a-b", "1.0.0-a1", "1.0.0-aB", "1.0.0-ab"},
      {"1.0.0-Z", "1.0.0-a"},
      // Build identifiers that differ only in leading zeros order by length.
      {"1.0.0+1", "1.0.0+01", "1.0.0+2"},
  };
  for (const auto& chain : chains) {
    // Only neighbours are compared, so a chain of eight gives seven pairs. Writing i + 1 < size()
    // avoids the unsigned wrap that size() - 1 would cause on an empty chain.
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
      const Version lower = v(chain[i]), higher = v(chain[i + 1]);
      EXPECT_TRUE(lower < higher) << chain[i] << " < " << chain[i + 1];
      EXPECT_TRUE(higher > lower) << chain[i + 1] << " > " << chain[i];
      // Equality has to agree with the order, so build metadata counts here too: 1.0.0 and 1.0.0+1
      // are different versions.
      EXPECT_FALSE(lower == higher) << chain[i] << " != " << chain[i + 1];
    }
  }
}

TEST(VersionOrder, EqualVersions) {
  // Each text is parsed anew for both operands, so equality is shown between separate objects and
  // not by comparing one with itself.
  for (const char* text : {"1.2.3", "1.2.3-rc.1", "1.2.3+build.5", "1.2.3-a.1+b.2"}) {
    EXPECT_TRUE(v(text) == v(text)) << text;
    EXPECT_EQ(v(text) <=> v(text), std::strong_ordering::equal) << text;
  }
}

TEST(VersionParse, AcceptsAndNormalises) {
  // The identifiers are held as text, split at the dots. Only the first '-' after the patch number
  // opens the pre-release, so "x-y-z.--" yields "x-y-z" and "--"; hyphens after the '+' belong to
  // the build.
  struct Case {
    std::string text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  const std::vector<Case> cases = {
      {"0.0.0", 0, 0, 0, {}, {}},
      {"1.2.3", 1, 2, 3, {}, {}},
      {"10.20.30", 10, 20, 30, {}, {}},
      {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
      {"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, {}},
      {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, {}},
      {"1.0.0-0a", 1, 0, 0, {"0a"}, {}},  // alphanumeric: a leading zero is allowed
      {"1.0.0+001", 1, 0, 0, {}, {"001"}},  // build metadata may have leading zeros
      {"1.0.0-alpha+exp.sha.5114f85", 1, 0, 0, {"alpha"}, {"exp", "sha", "5114f85"}},
      {"1.0.0+21AF26D3----117B344092BD", 1, 0, 0, {}, {"21AF26D3----117B344092BD"}},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    auto parsed = Version::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->major, c.major) << c.text;
    EXPECT_EQ(parsed->minor, c.minor) << c.text;
    EXPECT_EQ(parsed->patch, c.patch) << c.text;
    EXPECT_EQ(parsed->pre, c.pre) << c.text;
    EXPECT_EQ(parsed->build, c.build) << c.text;
    // Printing must give back the exact input, which is why build "001" has to stay text: stored
    // as a number it would print as "1".
    EXPECT_EQ(parsed->to_string(), c.text) << "normalised form of a valid text is itself";
  }
}

TEST(VersionParse, NormalisedFormOfBuiltVersion) {
  Version version;
  version.major = 4;
  version.minor = 0;
  version.patch = 12;
  EXPECT_EQ(version.to_string(), "4.0.12");
  version.pre = {"rc", "2"};
  EXPECT_EQ(version.to_string(), "4.0.12-rc.2");
  version.build = {"7"};
  EXPECT_EQ(version.to_string(), "4.0.12-rc.2+7");
  // An empty list drops its separator as well, so the '+' now follows the patch number directly.
  version.pre.clear();
  EXPECT_EQ(version.to_string(), "4.0.12+7");
}

TEST(VersionParse, RejectsWithMessage) {
  // Some rows fix which error wins. "018446744073709551616" is both zero-led and too large, and
  // the leading zero is reported; without that zero, the same number is one above the 64-bit
  // maximum and gets the size message. In "1.0.0-+b" the '+' ends the pre-release before it has an
  // identifier. The last row passes its length of 9 because a plain literal would stop at the zero
  // byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty string, expected a semantic version"},
      {"1", "unexpected end of input while parsing minor version number"},
      {"1.2", "unexpected end of input while parsing patch version number"},
      {"1.2.", "unexpected end of input while parsing patch version number"},
      {"1.x.0", "unexpected character 'x' while parsing minor version number"},
      {"x.1.0", "unexpected character 'x' while parsing major version number"},
      {"v1.0.0", "unexpected character 'v' while parsing major version number"},
      {" 1.0.0", "unexpected character ' ' while parsing major version number"},
      {"1.0.0 ", "unexpected character ' ' after patch version number"},
      {"1.0.0.0", "unexpected character '.' after patch version number"},
      {"1-0.0", "unexpected character '-' after major version number"},
      {"1.0x.0", "unexpected character 'x' after minor version number"},
      {"1.2.3\n", "unexpected character '\\x0A' after patch version number"},
      {"01.0.0", "invalid leading zero in major version number"},
      {"1.00.0", "invalid leading zero in minor version number"},
      {"1.0.01", "invalid leading zero in patch version number"},
      {"018446744073709551616.0.0", "invalid leading zero in major version number"},
      {"18446744073709551616.0.0", "major version number does not fit in 64 bits"},
      {"1.99999999999999999999.0", "minor version number does not fit in 64 bits"},
      {"1.0.0-", "empty identifier segment in pre-release identifier"},
      {"1.0.0-a..b", "empty identifier segment in pre-release identifier"},
      {"1.0.0-a.", "empty identifier segment in pre-release identifier"},
      {"1.0.0-+b", "empty identifier segment in pre-release identifier"},
      {"1.0.0-01", "invalid leading zero in pre-release identifier"},
      {"1.0.0-rc.00", "invalid leading zero in pre-release identifier"},
      {"1.0.0-a_b", "unexpected character '_' in pre-release identifier"},
      {"1.0.0-\xC3\xA9", "unexpected character '\\xC3' in pre-release identifier"},
      {"1.0.0+", "empty identifier segment in build metadata"},
      {"1.0.0+a..b", "empty identifier segment in build metadata"},
      {"1.0.0+a+b", "unexpected character '+' in build metadata"},
      {"1.0.0+a b", "unexpected character ' ' in build metadata"},
      {std::string("1.0.0-a\0b", 9), "unexpected character '\\x00' in pre-release identifier"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = Version::parse(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), message) << text;
  }
}

TEST(VersionText, StripLeadingV) {
  EXPECT_EQ(strip_leading_v("1.0.0"), "1.0.0");
  EXPECT_EQ(strip_leading_v("v1.0.0"), "1.0.0");
  // Every leading lower-case 'v' goes, but a later one stays. The remainder is not checked to be a
  // version, so "vvv" gives an empty string.
  EXPECT_EQ(strip_leading_v("vvv1.0.0-v"), "1.0.0-v");
  EXPECT_EQ(strip_leading_v("V1.0.0"), "V1.0.0");
  EXPECT_EQ(strip_leading_v("vvv"), "");
  EXPECT_EQ(strip_leading_v(""), "");
}

TEST(VersionText, PercentEncoding) {
  // Encoding works byte by byte with upper-case hex, so the two bytes C3 A9 become "%C3%A9". A
  // space stays while 1F, just below it, is encoded. Since '%' is left alone, text that is already
  // encoded is not encoded a second time.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2.0", "1.2.0"},
      {"1.2.0+7", "1.2.0%2B7"},
      {"1.2.0-rc.1+a.b", "1.2.0-rc.1%2Ba.b"},
      {std::string("a\0b", 3), "a%00b"},
      {"a\x1F\x20z", "a%1F z"},
      {"a\x7F", "a%7F"},
      {"\x80\xC3\xA9\xFF", "%80%C3%A9%FF"},
      // Only the listed bytes are encoded; other URL-special characters stay.
      {"%/?#{}~", "%/?#{}~"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(percent_encode_version(text), encoded) << text;
}

}  // namespace
}  // namespace tsy
