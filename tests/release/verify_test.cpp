// tsy-release verify: a release made by the tool passes; each fault the program would refuse
// (or that would let a package pass for another release) is named for its platform entry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "expected.h"
#include "release_fixture.h"

namespace tsy::testing {
namespace {

using nlohmann::json;

// Builds a complete release anew for each test: a key pair, two signed packages in dist and a feed
// that lists both. Tests then change one part on disk and run verify over the whole.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = make_keys(dir_, "k", false);
    std::filesystem::create_directory(dir_ / "dist");
    // The arguments for manifest are collected while the packages are signed. The command itself
    // runs after the loop because it needs the signature files to exist.
    std::vector<std::string> args = {"manifest", "--out", arg(dir_ / "feed.json"), "--version", "1.2.0"};
    for (const auto& [name, platform] :
         {std::pair{"a.tar.gz", "linux-x86_64"}, {"a b.deb", "linux-x86_64-deb"}}) {
      write_file(dir_ / "dist" / name, std::string("package ") + name);
      const Outcome signed_ = tsy_release(
          {"sign", "--key", arg(keys_.sec), "--version", "1.2.0", "--platform", platform, arg(dir_ / "dist" / name)});
      ASSERT_EQ(signed_.status, 0) << signed_.err;
      // The space is percent-encoded in the URL but not on disk, so verify has to turn a%20b.deb
      // back into "a b.deb" to find the package in dist.
      const std::string url_name = std::string(name) == "a b.deb" ? "a%20b.deb" : name;
      args.insert(args.end(), {"--platform", platform, "--url", "https://dl.example.com/1.2.0/" + url_name,
                               "--signature", arg(dir_ / "dist" / name) + ".minisig"});
    }
    const Outcome made = tsy_release(args);
    ASSERT_EQ(made.status, 0) << made.err;
  }

  // The public key is a parameter so that a test can check the same release against a key that did
  // not sign it.
  Outcome verify(const std::filesystem::path& pub) {
    return tsy_release({"verify", "--pubkey", arg(pub), feed(), arg(dir_ / "dist")});
  }
  std::string feed() const { return arg(dir_ / "feed.json"); }
  json feed_json() const { return json::parse(read_file(dir_ / "feed.json")); }
  // Rewriting the feed leaves the signatures valid, as they cover the packages and their trusted
  // comments and not the feed's text.
  void set_feed(const json& value) { write_file(dir_ / "feed.json", value.dump()); }

  TempDir dir_;
  KeyFiles keys_;
};

TEST_F(VerifyTest, AReleaseMadeByTheToolPasses) {
  const Outcome checked = verify(keys_.pub);
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, "linux-x86_64: ok\nlinux-x86_64-deb: ok\n");
}

// Each case damages the release on disk, compares the full output, and restores the files for the
// next one. Both entries are expected in the output every time, so a fault in one must not stop
// the check of the other.
TEST_F(VerifyTest, NamesWhatIsWrongPerEntry) {
  const KeyFiles other = make_keys(dir_, "other", true);
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::filesystem::path pub;
    std::string out;
  };
  const std::filesystem::path package_a = dir_ / "dist" / "a.tar.gz";
  const std::vector<Case> cases = {
      {"wrong key", [] {}, other.pub,
       "linux-x86_64: The signature was created with a different key than the one provided\n"
       "linux-x86_64-deb: The signature was created with a different key than the one provided\n"},
      {"bit flip in a package",
       [&] {
         std::string bytes = read_file(package_a);
         // Flips one bit of the fourth byte, turning the k of "package" (0x6B) into { (0x7B). The
         // length stays the same, so only the content can give the change away.
         bytes[3] ^= 0x10;
         write_file(package_a, bytes);
       },
       keys_.pub, "linux-x86_64: The signature verification failed\nlinux-x86_64-deb: ok\n"},
      {"version mismatch",
       [&] {
         json feed = feed_json();
         // The version stands once at the top of the feed and applies to both platforms, so both
         // entries fail.
         feed["version"] = "1.2.1";
         set_feed(feed);
       },
       keys_.pub,
       "linux-x86_64: the signed version 1.2.0 does not match the offered version 1.2.1\nlinux-x86_64-deb: the signed version 1.2.0 does not match the offered version "
       "1.2.1\n"},
      {"platform mismatch",
       [&] {
         json feed = feed_json();
         // The copied entry brings its URL and signature along, so the signature still matches the
         // package it points to. Only the platform named in the trusted comment reveals the swap.
         feed["platforms"]["linux-x86_64-deb"] = feed["platforms"]["linux-x86_64"];
         set_feed(feed);
       },
       keys_.pub,
       "linux-x86_64: ok\nlinux-x86_64-deb: the signed platform linux-x86_64 does not match the offered platform linux-x86_64-deb\n"},
      {"missing package", [&] { std::filesystem::remove(dir_ / "dist" / "a b.deb"); }, keys_.pub,
       "linux-x86_64: ok\nlinux-x86_64-deb: " + arg(dir_ / "dist" / "a b.deb") + ": " + missing_file_text() +
           "\n"},
  };
  // The originals are read before the first case runs. All three files are written back after
  // every case, whichever was damaged, which also recreates the removed package.
  const std::string feed_text = read_file(dir_ / "feed.json");
  const std::string package_a_bytes = read_file(package_a),
                    package_b_bytes = read_file(dir_ / "dist" / "a b.deb");
  for (const auto& c : cases) {
    c.damage();
    const Outcome checked = verify(c.pub);
    // One bad entry is enough for status 1, even when the other is ok.
    EXPECT_EQ(checked.status, 1) << c.name;
    EXPECT_EQ(checked.out, c.out) << c.name;
    write_file(dir_ / "feed.json", feed_text);
    write_file(package_a, package_a_bytes);
    write_file(dir_ / "dist" / "a b.deb", package_b_bytes);
  }
  // With everything restored the release passes again, which shows that the failures came from the
  // damage and did not carry over.
  EXPECT_EQ(verify(keys_.pub).status, 0);
}

// Faults of the feed as a whole are reported on standard error, unlike those of single entries,
// which go to standard output. The date has the right shape, but February has no 30th day.
TEST_F(VerifyTest, RefusesAFeedTheProgramWouldRefuse) {
  json edited = feed_json();
  edited["pub_date"] = "2026-02-30T00:00:00Z";
  set_feed(edited);
  const Outcome checked = verify(keys_.pub);
  EXPECT_EQ(checked.status, 1);
  EXPECT_TRUE(checked.err.starts_with(
      "tsy-release verify: the manifest is not accepted: invalid value for `pub_date`"))
      << checked.err;

  write_file(dir_ / "feed.json", "{not json");
  EXPECT_EQ(verify(keys_.pub).err, "tsy-release verify: " + feed() + ": not JSON\n");
}

}  // namespace
}  // namespace tsy::testing
