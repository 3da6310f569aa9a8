// tsy-release manifest: the feed it writes is read by the program's read_manifest and
// choose_download; merging and replacing; refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "expected.h"
#include "release_fixture.h"
#include "update/client/release_feed.h"
#include "update/client/signature.h"

namespace tsy::testing {
namespace {

using nlohmann::json;

// Packages signed for 1.2.0 on two platforms and one for 1.3.0, with one key.
class ManifestTest : public ::testing::Test {
 protected:
  // Each signature is bound to the version and platform given here, so a test that offers a
  // package under others gets a refusal. The key is made first because sign() reads it.
  void SetUp() override {
    keys_ = make_keys(dir_, "k", false);
    sign("a.tar.gz", "1.2.0", "linux-x86_64");
    sign("a.deb", "1.2.0", "linux-x86_64-deb");
    sign("b.tar.gz", "1.3.0", "linux-x86_64");
  }

  // Leaves the signature beside the package as name.minisig. The content is "package " plus the
  // name, which tests rely on when they verify a signature or use a package as a notes file. A
  // failed ASSERT returns from this helper only, not from the test that called it.
  void sign(const std::string& name, const std::string& version, const std::string& platform) {
    write_file(dir_ / name, "package " + name);
    const Outcome signed_ =
        tsy_release({"sign", "--key", arg(keys_.sec), "--version", version, "--platform", platform, arg(dir_ / name)});
    ASSERT_EQ(signed_.status, 0) << signed_.err;
  }

  // Runs the command with the output fixed to the fixture's feed, so successive calls in one test
  // act on the same file and can merge into it or replace it.
  Outcome manifest(std::vector<std::string> args) {
    args.insert(args.begin(), {"manifest", "--out", feed()});
    return tsy_release(args);
  }

  std::string feed() const { return arg(dir_ / "feed.json"); }
  // Parses the file anew on each call, so a value taken before a later manifest() call keeps the
  // older state.
  json feed_json() const { return json::parse(read_file(dir_ / "feed.json")); }

  TempDir dir_;
  KeyFiles keys_;
};

TEST_F(ManifestTest, ProgramReadsTheFeedAndChoosesItsDownload) {
  write_file(dir_ / "notes.md", "Fixes — and more\n");
  // Each --url and --signature belongs to the --platform before it. The version is given as
  // "v1.2.0" and must come out as "1.2.0".
  const Outcome made = manifest({"--version", "v1.2.0", "--notes-file", arg(dir_ / "notes.md"), "--pub-date",
                                 "2026-12-01T10:00:00Z", "--platform", "linux-x86_64", "--url",
                                 "https://dl.example.com/r/a.tar.gz", "--signature",
                                 arg(dir_ / "a.tar.gz.minisig"), "--platform", "linux-x86_64-deb", "--url",
                                 "https://dl.example.com/r/a.deb", "--signature", arg(dir_ / "a.deb.minisig")});
  ASSERT_EQ(made.status, 0) << made.err;
  // Compared as text because parsing would lose the order of the fields and the two-space indent.
  EXPECT_TRUE(read_file(dir_ / "feed.json").starts_with("{\n  \"version\": \"1.2.0\",\n  \"notes\""))
      << read_file(dir_ / "feed.json");

  auto release = update::read_manifest(feed_json());
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version.to_string(), "1.2.0");
  EXPECT_EQ(release->notes, "Fixes — and more\n");
  // 2026-12-01 is day 20788 since 1970, and 20788 * 86400 + 10 * 3600 = 1796119200.
  EXPECT_EQ(release->pub_date->unix_seconds, 1796119200);

  // Both the deb entry and the plain entry would suit this platform. The more specific key must
  // win.
  auto deb = update::choose_download(*release, update::candidate_keys({"linux", "x86_64", "deb"}));
  ASSERT_TRUE(deb) << deb.error();
  EXPECT_EQ(deb->platform_key, "linux-x86_64-deb");
  EXPECT_EQ(deb->download.url, "https://dl.example.com/r/a.deb");
  // The feed carries the whole .minisig file, comments included, as one base64 string.
  EXPECT_EQ(deb->download.signature, base64_of_file(dir_ / "a.deb.minisig"));
  // With an unknown bundle type there is no specific key to match, so the choice falls to the
  // plain platform key.
  auto plain = update::choose_download(*release, update::candidate_keys({"linux", "x86_64", "unknown"}));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->platform_key, "linux-x86_64");
  EXPECT_EQ(plain->download.url, "https://dl.example.com/r/a.tar.gz");
  // Goes the whole way round: the signature taken from the feed must verify the bytes that sign()
  // wrote for a.tar.gz.
  EXPECT_TRUE(update::verify_signature("package a.tar.gz", base64_of_file(keys_.pub), plain->download.signature));
}

// The Windows installers and the plain program: each signature binds its file, version and
// platform, the program on Windows finds its installer's entry, and verify passes them.
TEST_F(ManifestTest, WindowsPackagesAreSignedListedAndChosen) {
  // These are small text files under Windows names, so the test needs no real installers and also
  // runs on Linux.
  const std::vector<std::pair<std::string, std::string>> packages = {
      {"setup.exe", "windows-x86_64-nsis"}, {"setup.msi", "windows-x86_64-msi"}, {"tsy.exe", "windows-x86_64"}};
  std::vector<std::string> args = {"--version", "1.2.0"};
  for (const auto& [name, platform] : packages) {
    sign(name, "1.2.0", platform);
    const std::string signature = read_file(dir_ / (name + ".minisig"));
    // The leading tab and final newline pin the fields as the end of the signed trusted comment,
    // so nothing may follow the platform.
    EXPECT_NE(signature.find("\tfile:" + name + "\tversion:1.2.0\tplatform:" + platform + "\n"), std::string::npos)
        << signature;
    // Adds one complete platform group per package. --platform has to lead, since a --url before
    // it is a usage error.
    args.insert(args.end(), {"--platform", platform, "--url", "https://dl.example.com/1.2.0/" + name, "--signature",
                             arg(dir_ / (name + ".minisig"))});
  }
  const Outcome made = manifest(args);
  ASSERT_EQ(made.status, 0) << made.err;

  auto release = update::read_manifest(feed_json());
  ASSERT_TRUE(release) << release.error();
  // The first element is spelled as std::pair so that the type of the whole list can be deduced.
  for (const auto& [bundle_type, platform] :
       {std::pair{"nsis", "windows-x86_64-nsis"}, {"msi", "windows-x86_64-msi"}, {"unknown", "windows-x86_64"}}) {
    auto chosen = update::choose_download(*release, update::candidate_keys({"windows", "x86_64", bundle_type}));
    ASSERT_TRUE(chosen) << bundle_type << ": " << chosen.error();
    EXPECT_EQ(chosen->platform_key, platform);
  }

  // verify is given the feed and the folder that holds the packages, and must pass all three
  // entries.
  const Outcome checked = tsy_release({"verify", "--pubkey", arg(keys_.pub), feed(), arg(dir_.path())});
  EXPECT_EQ(checked.status, 0) << checked.err;
  const std::string state = testing::unsigned_package_state();
  // The entries come out sorted by key, not in the order they were given, which was nsis, msi,
  // plain. The suffix is empty on Linux, where no Authenticode state is reported.
  EXPECT_EQ(checked.out, "windows-x86_64: ok" + state + "\nwindows-x86_64-msi: ok" + state +
                             "\nwindows-x86_64-nsis: ok" + state + "\n");
}

TEST_F(ManifestTest, SameVersionMergesAnotherVersionReplaces) {
  // The package doubles as the notes file, which is why the notes are expected to read "package
  // a.tar.gz" below.
  ASSERT_EQ(manifest({"--version", "1.2.0", "--notes-file", arg(dir_ / "a.tar.gz"), "--platform", "linux-x86_64",
                      "--url", "https://dl.example.com/a.tar.gz", "--signature", arg(dir_ / "a.tar.gz.minisig")})
                .status,
            0);
  // No --pub-date was given, so this is a date the tool filled in itself. It is kept to compare
  // with the feed after the merge.
  const std::string first_date = feed_json()["pub_date"];

  // Gives neither notes nor a date: a merge must take both from the existing feed and leave the
  // other platform's entry alone.
  const Outcome merged = manifest({"--version", "1.2.0", "--platform", "linux-x86_64-deb", "--url",
                                   "https://dl.example.com/a.deb", "--signature", arg(dir_ / "a.deb.minisig")});
  ASSERT_EQ(merged.status, 0) << merged.err;
  json feed = feed_json();
  EXPECT_EQ(feed["platforms"].size(), 2u);
  EXPECT_EQ(feed["platforms"]["linux-x86_64"]["url"], "https://dl.example.com/a.tar.gz");
  EXPECT_EQ(feed["notes"], "package a.tar.gz");
  EXPECT_EQ(feed["pub_date"], first_date);

  // A new version starts from nothing. Had the old entries stayed, the feed would offer packages
  // signed for 1.2.0 as 1.3.0.
  const Outcome replaced =
      manifest({"--version", "1.3.0", "--platform", "linux-x86_64", "--url",
                "https://dl.example.com/b.tar.gz", "--signature", arg(dir_ / "b.tar.gz.minisig")});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  feed = feed_json();
  EXPECT_EQ(feed["version"], "1.3.0");
  EXPECT_EQ(feed["platforms"].size(), 1u);
  EXPECT_FALSE(feed.contains("notes"));
  EXPECT_TRUE(update::read_manifest(feed));
}

// --rollout writes the share the program reads; a platform added to the same version keeps
// it, another version starts without it; without the option the feed is as it always was.
TEST_F(ManifestTest, RolloutIsWrittenKeptAndReplaced) {
  // The date is fixed so that the feed can be compared byte for byte with text built in the test.
  const std::vector<std::string> linux_package = {"--pub-date", "2026-12-01T10:00:00Z", "--platform", "linux-x86_64",
                                                  "--url", "https://dl.example.com/a.tar.gz", "--signature",
                                                  arg(dir_ / "a.tar.gz.minisig")};
  // Puts the given options in front of the shared package options and returns the joined list;
  // linux_package itself stays unchanged.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), linux_package.begin(), linux_package.end());
    return args;
  };
  // ordered_json keeps the fields in the order written here, while plain json would sort them and
  // the dumped text would not match the file.
  const nlohmann::ordered_json platforms = {
      {"linux-x86_64",
       {{"url", "https://dl.example.com/a.tar.gz"}, {"signature", base64_of_file(dir_ / "a.tar.gz.minisig")}}}};

  ASSERT_EQ(manifest(with({"--version", "1.2.0"})).status, 0);
  const nlohmann::ordered_json plain = {{"version", "1.2.0"}, {"pub_date", "2026-12-01T10:00:00Z"}, {"platforms", platforms}};
  EXPECT_EQ(read_file(dir_ / "feed.json"), plain.dump(2) + "\n");
  // Without the option the share is absent, which the reader keeps apart from a share of 0.
  EXPECT_EQ(update::read_manifest(feed_json()).value().rollout, std::nullopt);

  // Each round rewrites a feed of the same version, so a given share must replace the one before
  // it. "007" is read as decimal and written as the number 7.
  for (const auto& [given, written] : {std::pair{"20", 20}, {"0", 0}, {"100", 100}, {"007", 7}}) {
    const Outcome made = manifest(with({"--version", "1.2.0", "--rollout", given}));
    ASSERT_EQ(made.status, 0) << given << ": " << made.err;
    const nlohmann::ordered_json staged = {
        {"version", "1.2.0"}, {"pub_date", "2026-12-01T10:00:00Z"}, {"rollout", written}, {"platforms", platforms}};
    EXPECT_EQ(read_file(dir_ / "feed.json"), staged.dump(2) + "\n") << given;
    EXPECT_EQ(update::read_manifest(feed_json()).value().rollout, written) << given;
  }

  // The feed still holds 7 from the last round. This call sets 20 and adds the deb entry.
  ASSERT_EQ(manifest({"--version", "1.2.0", "--rollout", "20", "--platform", "linux-x86_64-deb", "--url",
                      "https://dl.example.com/a.deb", "--signature", arg(dir_ / "a.deb.minisig")})
                .status,
            0);
  // Repeats a platform already listed and gives no share: the entry is replaced and not doubled,
  // leaving two, and the 20 stays.
  const Outcome added = manifest({"--version", "1.2.0", "--platform", "linux-x86_64", "--url",
                                  "https://dl.example.com/a.tar.gz", "--signature", arg(dir_ / "a.tar.gz.minisig")});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(feed_json()["rollout"], 20);
  EXPECT_EQ(feed_json()["platforms"].size(), 2u);

  // The share belonged to 1.2.0, so it must not carry over and hold back the next release.
  const Outcome next = manifest({"--version", "1.3.0", "--platform", "linux-x86_64", "--url",
                                 "https://dl.example.com/b.tar.gz", "--signature", arg(dir_ / "b.tar.gz.minisig")});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_FALSE(feed_json().contains("rollout"));
}

TEST_F(ManifestTest, RefusesARolloutThatIsNoWholePercentage) {
  write_file(dir_ / "feed.json", "{}");  // left as it is by every refusal
  // The values cover both sides of the range, fractions, units, emptiness, a leading space or plus
  // sign, hexadecimal, and a number too large for 32 bits. The parser has to use up the whole text
  // and check for overflow.
  for (const std::string value : {"101", "-1", "20.5", "20%", "", "abc", " 20", "+20", "0x14", "99999999999"}) {
    const Outcome refused =
        manifest({"--version", "1.2.0", "--rollout", value, "--platform", "linux-x86_64", "--url",
                  "https://dl.example.com/a.tar.gz", "--signature", arg(dir_ / "a.tar.gz.minisig")});
    // Status 2 marks a usage error. All other options are valid, so the share alone causes it.
    EXPECT_EQ(refused.status, 2) << value;
    EXPECT_EQ(refused.err, "tsy-release manifest: --rollout takes a whole percentage from 0 to 100, not \"" + value +
                               "\" (see tsy-release manifest --help)\n");
  }
  // No platform is given either, so the test also fixes that the repeated option is the error
  // reported.
  const Outcome twice = manifest({"--version", "1.2.0", "--rollout", "5", "--rollout", "10"});
  EXPECT_EQ(twice.status, 2);
  EXPECT_NE(twice.err.find("--rollout is given more than once"), std::string::npos) << twice.err;
  EXPECT_EQ(read_file(dir_ / "feed.json"), "{}");

  const Outcome help = tsy_release({"manifest", "--help"});
  EXPECT_NE(help.out.find("[--rollout PERCENT]"), std::string::npos) << help.out;
  // The indent and the space after PERCENT match the entry in the option list. The usage line,
  // with its brackets, is checked separately above.
  EXPECT_NE(help.out.find("  --rollout PERCENT "), std::string::npos) << help.out;
}

TEST_F(ManifestTest, RefusesWhatTheProgramWouldNotUse) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  // This signature is bound to version 1.2.0 and linux-x86_64. Most cases pair it with one wrong
  // argument.
  const std::string a_sig = arg(dir_ / "a.tar.gz.minisig"), url = "https://dl.example.com/a.tar.gz";
  // Status 1 is for values that are well placed but refused, status 2 for options that are missing
  // or out of order. The case whose signature is a.tar.gz passes the package itself where its
  // .minisig belongs.
  const std::vector<Case> cases = {
      {{"--version", "1.2.0", "--platform", "linux-x86_64", "--url", "http://dl.example.com/a.tar.gz",
        "--signature", a_sig},
       1,
       "is not an absolute https URL"},
      {{"--version", "1.2.0", "--platform", "linux-x86_64", "--url", "a.tar.gz", "--signature", a_sig},
       1,
       "invalid URL \"a.tar.gz\""},
      {{"--version", "1.2.0", "--platform", "linux-x86_64", "--url", "https://dl.example.com/", "--signature",
        a_sig},
       1,
       "does not end in a file name"},
      {{"--version", "1.3.0", "--platform", "linux-x86_64", "--url", url, "--signature", a_sig},
       1,
       "linux-x86_64: the signed version 1.2.0 does not match the offered version 1.3.0"},
      {{"--version", "1.2.0", "--platform", "linux-x86_64-deb", "--url", url, "--signature", a_sig},
       1,
       "linux-x86_64-deb: the signed platform linux-x86_64 does not match the offered platform linux-x86_64-deb"},
      {{"--version", "1.2.0", "--platform", "linux-x86_64", "--url", url, "--signature", arg(dir_ / "a.tar.gz")},
       1,
       "linux-x86_64: not a minisign signature file"},
      {{"--version", "1.2.0", "--pub-date", "yesterday", "--platform", "linux-x86_64", "--url", url,
        "--signature", a_sig},
       1,
       "invalid publication date \"yesterday\""},
      {{"--version", "1.2.0", "--url", url, "--platform", "linux-x86_64", "--signature", a_sig},
       2,
       "--url comes before any --platform"},
      {{"--version", "1.2.0", "--platform", "linux-x86_64", "--signature", a_sig},
       2,
       "missing --url for linux-x86_64"},
      {{"--version", "1.2.0"}, 2, "missing --platform"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = manifest(c.args);
    EXPECT_EQ(outcome.status, c.status) << c.error;
    // Only a fragment is compared, so the cases stay short and do not fix the text around it.
    EXPECT_NE(outcome.err.find(c.error), std::string::npos) << outcome.err;
  }
  // One check after the loop covers every case, since a feed written by any of them would still be
  // there.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "feed.json"));

  // A feed the program would refuse is left as it is.
  write_file(dir_ / "feed.json", "{\"version\": \"1.1.0\"}");
  // The arguments are valid and the version differs from the feed's. Even so, a feed that cannot
  // be read as a manifest is refused, not replaced.
  const Outcome kept =
      manifest({"--version", "1.2.0", "--platform", "linux-x86_64", "--url", url, "--signature", a_sig});
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(
      kept.err,
      "tsy-release manifest: the existing feed is not a release manifest: the `url` field was not set on the "
      "updater response\n");
  EXPECT_EQ(read_file(dir_ / "feed.json"), "{\"version\": \"1.1.0\"}");

  // http is for tests only, and only when asked for.
  std::filesystem::remove(dir_ / "feed.json");
  // The unreadable feed had to be removed first, or this call would be refused because of it and
  // say nothing about --insecure.
  const Outcome insecure = manifest({"--insecure", "--version", "1.2.0", "--platform", "linux-x86_64",
                                     "--url", "http://127.0.0.1:8080/a.tar.gz", "--signature", a_sig});
  EXPECT_EQ(insecure.status, 0) << insecure.err;
}

}  // namespace
}  // namespace tsy::testing
