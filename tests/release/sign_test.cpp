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

TEST(Sign, MinisignKeySignsAPrehashedBoundSignature) {
  TempDir dir;
  const KeyFiles keys = make_keys(dir, "m", true);
  write_file(dir / "tsy desktop.tar.gz", "the package");
  const Outcome signed_ = tsy_release({"sign", "--key", keys.sec, "--version", "vv1.2.0-rc.1+7", "--platform",
                                       "linux-x86_64", dir / "tsy desktop.tar.gz"});
  ASSERT_EQ(signed_.status, 0) << signed_.err;

  const std::string signature = read_file(dir / "tsy desktop.tar.gz.minisig");
  std::vector<std::string> lines;
  std::istringstream stream(signature);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << signature;
  EXPECT_TRUE(signature.ends_with('\n'));
  EXPECT_TRUE(lines[0].starts_with("untrusted comment: ")) << lines[0];
  EXPECT_EQ(base64_decode(lines[1]).value_or("").substr(0, 2), "ED");
  const std::string prefix = "trusted comment: timestamp:";
  const std::string suffix = "\tfile:tsy desktop.tar.gz\tversion:1.2.0-rc.1+7\tplatform:linux-x86_64";
  ASSERT_TRUE(lines[2].starts_with(prefix) && lines[2].ends_with(suffix)) << lines[2];
  const std::string seconds = lines[2].substr(prefix.size(), lines[2].size() - prefix.size() - suffix.size());
  EXPECT_FALSE(seconds.empty());
  EXPECT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << seconds;
  EXPECT_EQ(base64_decode(lines[3]).value_or("").size(), 64u);

  const Outcome checked = minisign({"-V", "-p", keys.pub, "-m", dir / "tsy desktop.tar.gz"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_TRUE(update::verify_signature("the package", base64_of_file(keys.pub), base64_encode(signature)));
  EXPECT_FALSE(update::verify_signature("the packagf", base64_of_file(keys.pub), base64_encode(signature)));
}

TEST(Sign, RefusesBadArguments) {
  TempDir dir;
  const KeyFiles keys = make_keys(dir, "k", false);
  write_file(dir / "p", "x");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const std::string key = keys.sec, file = dir / "p";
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
      {{"--key", key, "--version", "1.2.0", "--platform", "linux-x86_64", dir / "missing"},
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
    EXPECT_NE(outcome.err.find(c.error), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line: " << outcome.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "p.minisig"));
}

TEST(Binding, ComparesVersionAndPlatformFields) {
  const Version version = *Version::parse("1.2.0");
  struct Case {
    std::string comment, platform, error;  // no error: bound
  };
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
    const auto bound = update::check_signed_release(c.comment, version.to_string(), c.platform, true);
    if (c.error.empty()) {
      EXPECT_TRUE(bound) << c.comment << ": " << bound.error();
    } else {
      ASSERT_FALSE(bound) << c.comment;
      EXPECT_EQ(bound.error(), c.error) << c.comment;
    }
  }
}

}  // namespace
}  // namespace tsy::testing
