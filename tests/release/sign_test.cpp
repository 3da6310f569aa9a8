// tsy-release sign against minisign and the program's signature check, its argument
// checks, and the version binding read back from a trusted comment.
#include <gtest/gtest.h>

#include <sstream>

#include "release_fixture.h"
#include "update/client/signature.h"
#include "util/semver.h"

namespace tsy::testing {
namespace {

// What the refusal of an unbound signature tells the publisher to do.
const std::string kHowToSign =
    " (sign the package with `tsy-release sign`, which names its version and platform, or build the program with "
    "TSY_REQUIRE_BOUND_SIGNATURES=OFF to accept plain minisign signatures)";

// All cases share one valid key and one existing package, so each is refused for its own fault.
// Mistakes in the arguments themselves end with status 2, while files that are missing or of the
// wrong kind end with status 1.
TEST(Sign, RefusesBadArguments) {
  TempDir dir;
  const KeyFiles keys = make_keys(dir, "k", false);
  write_file(dir / "p", "x");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  // The package doubles as the wrong key file in the last case: its content is just "x".
  const std::string key = arg(keys.sec), file = arg(dir / "p");
  const std::vector<Case> cases = {
      {{"--key", key, "--version", "1.2", "--platform", "linux-x86_64", file},
       2,
       "tsy-release sign: invalid version \"1.2\": "},
      {{"--key", key, "--version", "1.2.0", "--platform", "linux x86_64", file}, 2, "invalid platform key"},
      {{"--key", key, "--version", "1.2.0", "--platform", "linux-x86_64"},
       2,
       "name exactly one file to sign"},
      {{"--key", key, "--version", "1.2.0", "--platform", "linux-x86_64", "--platform", "linux-x86_64", file},
       2,
       "--platform is given more than once"},
      {{"--version", "1.2.0", "--platform", "linux-x86_64", file}, 2, "tsy-release sign: missing --key"},
      {{"--key", key, "--version", "1.2.0", "--platform", "linux-x86_64", "--kye", file},
       2,
       "unknown option --kye"},
      {{"--key", key, "--version", "1.2.0", "--platform", "linux-x86_64", arg(dir / "missing")},
       1,
       "not a regular file"},
      {{"--key", file, "--version", "1.2.0", "--platform", "linux-x86_64", file},
       1,
       "not a minisign secret key"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "sign");
    const Outcome outcome = tsy_release(args);
    EXPECT_EQ(outcome.status, c.status) << c.error;
    // The expected text may stand anywhere in the message, so a case can give just the telling
    // part.
    EXPECT_NE(outcome.err.find(c.error), std::string::npos) << outcome.err;
    // The first line break must also be the last character, which rules out a second line such as
    // a usage text.
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line: " << outcome.err;
  }
  // Checked once after all cases: a refusal at any point must not leave a signature beside the
  // package.
  EXPECT_FALSE(std::filesystem::exists(dir / "p.minisig"));
}

// Calls the program's own check directly with hand-written trusted comments, so no keys or files
// are needed. With true as its last argument, a comment that lacks the version or platform field
// is refused.
TEST(Binding, ComparesVersionAndPlatformFields) {
  const Version version = *Version::parse("1.2.0");
  struct Case {
    std::string comment, platform, error;  // no error: bound
  };
  // Fields are separated by tabs and may come in any order, and a leading v in the version is
  // accepted. Build metadata counts: 1.2.0+build is not 1.2.0. In "file:version:1.2.0" the version
  // is part of the file field, so it counts as absent. An empty platform is present but different,
  // which explains the two spaces in its message. When both fields are absent, the version is the
  // one reported.
  const std::vector<Case> cases = {
      {"timestamp:1\tfile:p\tversion:1.2.0\tplatform:linux-x86_64", "linux-x86_64", ""},
      {"platform:linux-x86_64\tversion:v1.2.0", "linux-x86_64", ""},
      {"timestamp:1\tfile:p\tversion:1.2.1\tplatform:linux-x86_64", "linux-x86_64",
       "the signed version 1.2.1 does not match the offered version 1.2.0"},
      {"timestamp:1\tfile:p\tversion:1.2.0+build\tplatform:linux-x86_64", "linux-x86_64",
       "the signed version 1.2.0+build does not match the offered version 1.2.0"},
      {"timestamp:1\tfile:p\tversion:1.2.0\tplatform:linux-x86_64", "linux-x86_64-deb",
       "the signed platform linux-x86_64 does not match the offered platform linux-x86_64-deb"},
      {"timestamp:1\tfile:p\tversion:1.2.0\tplatform:", "linux-x86_64",
       "the signed platform  does not match the offered platform linux-x86_64"},
      {"timestamp:1\tfile:version:1.2.0\tplatform:linux-x86_64", "linux-x86_64",
       "the signature does not name the version" + kHowToSign},
      {"timestamp:1\tfile:p\thashed", "linux-x86_64", "the signature does not name the version" + kHowToSign},
      {"timestamp:1\tversion:1.2.0", "linux-x86_64", "the signature does not name the platform" + kHowToSign},
  };
  for (const auto& c : cases) {
    const auto bound = update::check_signed_release(c.comment, version, c.platform, true);
    if (c.error.empty()) {
      EXPECT_TRUE(bound) << c.comment << ": " << bound.error();
    } else {
      // This has to be an ASSERT, since error() may be read only from a result that failed.
      ASSERT_FALSE(bound) << c.comment;
      EXPECT_EQ(bound.error(), c.error) << c.comment;
    }
  }
}

}  // namespace
}  // namespace tsy::testing
