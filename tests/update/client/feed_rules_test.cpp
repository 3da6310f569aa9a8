// Release-feed rules that need no server: endpoint expansion, candidate keys, manifest reading.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "update/client/release_feed.h"
#include "util/rfc3339.h"
#include "util/semver.h"
#include "util/url.h"

namespace tsy::update {
namespace {

using nlohmann::json;

// The bundle type is an installer kind here, so these values yield two candidate keys,
// windows-x86_64-nsis and windows-x86_64. The expansion and download tests below expect results
// worked out from them.
const PlatformValues kWindows{.target = "windows", .arch = "x86_64", .bundle_type = "nsis"};

TEST(EndpointExpansion, FillsPlaceholdersInPathAndQuery) {
  // The template is parsed as a URL first and its href() is what gets expanded, so the test also
  // fails if parsing changes the braces in the path or the query in a way that expand_endpoint no
  // longer recognises.
  auto parsed = Url::parse(
      "https://updates.example/updates/{{target}}-{{arch}}.json?v={{current_version}}&b={{bundle_type}}&t={{target}}");
  ASSERT_TRUE(parsed) << parsed.error();
  // The caller encodes the version before expansion: the plus of 1.2.0+7 becomes %2B, because a
  // bare plus in a query is commonly read as a space.
  const std::string expanded = expand_endpoint(parsed->href(), percent_encode_version("1.2.0+7"), kWindows);
  // The target stands in the template twice, once in the path and once in the query, and both
  // places must be filled.
  EXPECT_EQ(expanded, "https://updates.example/updates/windows-x86_64.json?v=1.2.0%2B7&b=nsis&t=windows");
}

TEST(EndpointExpansion, ConfiguredFormGivesThePlatformPath) {
  auto parsed = Url::parse("https://updates.example/updates/{{target}}-{{arch}}.json");
  ASSERT_TRUE(parsed) << parsed.error();
  // The expanded text is parsed again, so it has to be a valid URL and not merely the expected
  // string.
  auto url = Url::parse(expand_endpoint(parsed->href(), "0.1.0", kWindows));
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->pathname(), "/updates/windows-x86_64.json");
}

TEST(CandidateKeys, InstallerKeyComesFirstWhenThereIsAnInstaller) {
  // The order is part of the contract: choose_download takes the first candidate that the manifest
  // offers, so the key naming the installer has to precede the general one.
  EXPECT_EQ(candidate_keys(kWindows), (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  EXPECT_EQ(candidate_keys({.target = "windows", .arch = "x86_64", .bundle_type = "msi"}),
            (std::vector<std::string>{"windows-x86_64-msi", "windows-x86_64"}));
  // A bundle type of "unknown" adds no key of its own, which leaves just the target and
  // architecture.
  EXPECT_EQ(candidate_keys({.target = "linux", .arch = "x86_64", .bundle_type = "unknown"}),
            (std::vector<std::string>{"linux-x86_64"}));
  EXPECT_EQ(candidate_keys({.target = "linux", .arch = "x86_64", .bundle_type = "deb"}),
            (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
}

TEST(ReleaseManifest, ReadsEveryField) {
  // The field called "unknown" is one the reader has no use for. It must be skipped without an
  // error, so that a feed can carry additional fields.
  const json manifest = {
      {"version", "1.4.0-rc.1+build.5"},
      {"notes", "Faster"},
      {"pub_date", "2024-05-01T12:00:00Z"},
      {"platforms", {{"windows-x86_64", {{"url", "https://dl.example/a.exe"}, {"signature", "c2ln"}}}}},
      {"unknown", {1, 2, 3}},
  };
  auto read = read_manifest(manifest);
  ASSERT_TRUE(read) << read.error();
  // Both the pre-release part and the build part have to survive the round trip through Version.
  EXPECT_EQ(read->version.to_string(), "1.4.0-rc.1+build.5");
  EXPECT_EQ(read->notes, "Faster");
  ASSERT_TRUE(read->pub_date);
  // 2024-05-01 is day 19844 after 1970-01-01, so 19844 * 86400 + 12 * 3600 = 1714564800.
  EXPECT_EQ(read->pub_date->unix_seconds, 1714564800);
  ASSERT_TRUE(read->platforms);
  EXPECT_EQ(read->platforms->at("windows-x86_64").url, "https://dl.example/a.exe");
  EXPECT_EQ(read->platforms->at("windows-x86_64").signature, "c2ln");
}

TEST(ReleaseManifest, VersionUnderNameOrWithLeadingVs) {
  // The first manifest gives its version under "name", which the reader accepts in place of
  // "version". The other two show that one or several leading v characters are dropped before the
  // version is parsed.
  for (const json& manifest : {
           json{{"name", "1.2.3"}, {"url", "https://dl.example/p"}, {"signature", "s"}},
           json{{"version", "v1.2.3"}, {"url", "https://dl.example/p"}, {"signature", "s"}},
           json{{"version", "vvv1.2.3"}, {"url", "https://dl.example/p"}, {"signature", "s"}},
       }) {
    auto read = read_manifest(manifest);
    ASSERT_TRUE(read) << manifest.dump() << ": " << read.error();
    EXPECT_EQ(read->version.to_string(), "1.2.3") << manifest.dump();
  }
}

TEST(ReleaseManifest, ArrayFormIsReadByPosition) {
  // The positions are version, notes, pub_date, platforms, url and signature. The nulls at
  // positions 2 and 3 count as absent, so the download has to come from the url and signature at
  // positions 4 and 5.
  const json manifest = json::array({"v2.0.0", "notes", nullptr, nullptr, "https://dl.example/p", "sig"});
  auto read = read_manifest(manifest);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->version.to_string(), "2.0.0");
  EXPECT_EQ(read->notes, "notes");
  EXPECT_FALSE(read->pub_date);
  EXPECT_EQ(read->url, "https://dl.example/p");
  EXPECT_EQ(read->signature, "sig");
}

TEST(ReleaseManifest, RefusesWithTheReadersTexts) {
  const json downloads = {{"url", "https://dl.example/p"}, {"signature", "s"}};
  // Starts from a valid manifest and lets update() overwrite or add keys, so a case shows only
  // what it changes. For example, a version of 7 replaces "1.0.0", while a "name" is added beside
  // the version.
  auto with = [&](json extra) {
    json manifest = {{"version", "1.0.0"}, {"url", "https://dl.example/p"}, {"signature", "s"}};
    manifest.update(extra);
    return manifest;
  };
  // Month 13 makes the date invalid. The expected error takes its ending from parse_rfc3339
  // itself, so rewording that parser's message does not break this test; only the prefix naming
  // the field is fixed here.
  const std::string bad_date = "2024-13-01T00:00:00Z";
  // The patch number is lacking. The reader must pass on the text of Version::parse unchanged,
  // with no prefix.
  const std::string bad_version = "1.0";
  // The errors are compared as whole strings. "name" and "version" fill the same field, so giving
  // both is a duplicate even when they agree. The darwin-aarch64 case shows that one malformed
  // platform entry refuses the whole manifest, although the windows-x86_64 entry beside it is
  // sound. An empty array is treated as the array form with its first position, the version, not
  // there.
  const struct {
    json manifest;
    std::string error;
  } cases[] = {
      {{{"notes", "n"}, {"url", "https://dl.example/p"}, {"signature", "s"}}, "missing field `version`"},
      {with({{"name", "1.0.0"}}), "duplicate field `version`"},
      {with({{"version", 7}}), "invalid type: integer `7`, expected a string"},
      {with({{"version", bad_version}}), Version::parse(bad_version).error()},
      {with({{"notes", true}}), "invalid type: boolean `true`, expected a string"},
      {with({{"pub_date", bad_date}}), "invalid value for `pub_date`: " + parse_rfc3339(bad_date).error()},
      {{{"version", "1.0.0"}, {"signature", "s"}}, "the `url` field was not set on the updater response"},
      {{{"version", "1.0.0"}, {"url", "https://dl.example/p"}}, "the `signature` field was not set on the updater response"},
      {with({{"url", "not a url"}}), Url::parse("not a url").error()},
      {with({{"platforms", {{"windows-x86_64", {{"signature", "s"}}}}}}), "missing field `url`"},
      {with({{"platforms", {{"windows-x86_64", {{"url", "https://dl.example/p"}}}}}}), "missing field `signature`"},
      {with({{"platforms", {{"darwin-aarch64", {{"url", 5}, {"signature", "s"}}}, {"windows-x86_64", downloads}}}}),
       "invalid type: integer `5`, expected a string"},
      {json("1.0.0"), "invalid type: string \"1.0.0\", expected a release manifest"},
      {json::array(), "missing field `version`"},
  };
  for (const auto& c : cases) {
    auto read = read_manifest(c.manifest);
    // This has to be an ASSERT, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(read) << c.manifest.dump();
    EXPECT_EQ(read.error(), c.error) << c.manifest.dump();
  }
}

TEST(ReleaseManifest, RolloutIsAWholePercentage) {
  // The braces at the call decide the JSON type: 20 stays an integer, {20} becomes an array and
  // {{"share", 20}} an object. The refused cases below rely on this to reach the sequence and map
  // messages.
  auto with = [](json rollout) {
    return json{{"version", "1.0.0"}, {"url", "https://dl.example/p"}, {"signature", "s"}, {"rollout", rollout}};
  };
  // An absent rollout and a null one both read as nullopt, which is different from 0. Both ends of
  // the range, 0 and 100, are accepted, and -0 is the integer 0.
  const struct {
    json manifest;
    std::optional<int> rollout;
  } read_cases[] = {
      {{{"version", "1.0.0"}, {"url", "https://dl.example/p"}, {"signature", "s"}}, std::nullopt},
      {with(nullptr), std::nullopt},
      {with(0), 0},
      {with(1), 1},
      {with(20), 20},
      {with(100), 100},
      {json::parse(R"({"version": "1.0.0", "url": "https://dl.example/p", "signature": "s", "rollout": -0})"), 0},
      // The array form holds the six fields it always held.
      {json::array({"1.0.0", nullptr, nullptr, nullptr, "https://dl.example/p", "s", 20}), std::nullopt},
  };
  for (const auto& c : read_cases) {
    auto read = read_manifest(c.manifest);
    ASSERT_TRUE(read) << c.manifest.dump() << ": " << read.error();
    // Two optionals are compared, so a missing rollout that was read as 0 would fail here.
    EXPECT_EQ(read->rollout, c.rollout) << c.manifest.dump();
  }

  const std::string expected = "an integer percentage from 0 to 100";
  // An integer out of range gives "invalid value", anything that is not an integer gives "invalid
  // type". The two huge numbers are the largest unsigned and the smallest signed 64-bit integers;
  // narrowing them to int before the range check would turn them into -1 and 0, and 0 would pass.
  // 20.0 is refused although it is whole, because JSON text with a fraction is read as floating
  // point.
  const struct {
    json manifest;
    std::string error;
  } refused[] = {
      {with(101), "invalid value for `rollout`: integer `101`, expected " + expected},
      {with(-1), "invalid value for `rollout`: integer `-1`, expected " + expected},
      {json::parse(R"({"version": "1.0.0", "platforms": {}, "rollout": 18446744073709551615})"),
       "invalid value for `rollout`: integer `18446744073709551615`, expected " + expected},
      {json::parse(R"({"version": "1.0.0", "platforms": {}, "rollout": -9223372036854775808})"),
       "invalid value for `rollout`: integer `-9223372036854775808`, expected " + expected},
      {with(20.5), "invalid type: floating point `20.5`, expected " + expected},
      {with(20.0), "invalid type: floating point `20.0`, expected " + expected},
      {with("20"), "invalid type: string \"20\", expected " + expected},
      {with("20%"), "invalid type: string \"20%\", expected " + expected},
      {with(true), "invalid type: boolean `true`, expected " + expected},
      {with({20}), "invalid type: sequence, expected " + expected},
      {with({{"share", 20}}), "invalid type: map, expected " + expected},
  };
  for (const auto& c : refused) {
    auto read = read_manifest(c.manifest);
    ASSERT_FALSE(read) << c.manifest.dump();
    EXPECT_EQ(read.error(), c.error) << c.manifest.dump();
  }
}

TEST(ReleaseManifest, PlatformsMakeTopLevelDownloadOptional) {
  // An empty platforms object is enough to do without a top-level url and signature. Whether a
  // platform has a download is not settled while reading; that is left to choose_download.
  auto read = read_manifest({{"version", "1.0.0"}, {"platforms", json::object()}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->platforms->empty());
}

// The feed body is read into a tree of only the fields the manifest reader looks at; the
// reader sees the same manifest (or the same error) as from the whole document.
TEST(ManifestTree, ReadsLikeTheWholeDocument) {
  // "size" and "extra" are fields the reader ignores, with nesting in one of them, so that
  // skipping a whole subtree inside a platform entry is exercised too.
  const json entry = {{"url", "https://dl.example/a.exe"}, {"signature", "c2ln"}, {"size", 5}, {"extra", {1, {2}}}};
  // Valid and refused manifests are mixed on purpose. Where an array or object stands in place of
  // a string, the reduced tree must still show which kind of value it was, or the error text would
  // differ from the one for the whole document.
  const json manifests[] = {
      {{"version", "v1.4.0"}, {"notes", "n"}, {"pub_date", "2024-05-01T12:00:00Z"}, {"platforms", {{"a", entry}, {"b", entry}}}},
      {{"name", "1.0.0"}, {"url", "https://dl.example/x"}, {"signature", "s"}, {"other", {{"deep", {1, 2, {3}}}}}},
      {{"name", "1.0.0"}, {"version", "1.0.0"}},
      {{"version", {1, 2}}},
      {{"version", {{"major", 1}}}},
      {{"version", 1.5}},
      {{"version", "1.0.0"}, {"platforms", {{"a", {1, 2}}}}},
      {{"version", "1.0.0"}, {"platforms", {{"a", {{"url", {{"x", 1}}}, {"signature", "s"}}}}}},
      {{"version", "1.0.0"}, {"platforms", {1, 2}}},
      {{"version", "1.0.0"}, {"notes", {{"x", 1}}}},
      {{"version", "1.0.0"}, {"platforms", json::object()}, {"rollout", 20}},
      {{"version", "1.0.0"}, {"platforms", json::object()}, {"rollout", {{"x", {1, 2}}}}},
      json::array({"1.0.0", "notes", nullptr, {{"a", entry}}, nullptr, nullptr, {1, 2, 3}, "ignored"}),
      json::array({"1.0.0", {1}, nullptr, nullptr, "https://dl.example/x", "s"}),
      json::array({"1.0.0", nullptr, nullptr, {{"a", {1}}}}),
      "1.0.0",
      nullptr,
  };
  for (const auto& manifest : manifests) {
    const auto tree = read_manifest_tree(manifest.dump());
    ASSERT_TRUE(tree) << manifest.dump();
    auto from_tree = read_manifest(*tree);
    auto from_document = read_manifest(manifest);
    // Both readings must agree on success or failure first; the comparisons after this use either
    // both errors or both values.
    ASSERT_EQ(from_tree.has_value(), from_document.has_value()) << manifest.dump();
    if (!from_document) {
      EXPECT_EQ(from_tree.error(), from_document.error()) << manifest.dump();
      continue;
    }
    EXPECT_EQ(from_tree->version, from_document->version);
    EXPECT_EQ(from_tree->notes, from_document->notes);
    EXPECT_EQ(from_tree->url, from_document->url);
    EXPECT_EQ(from_tree->rollout, from_document->rollout);
    // Platforms are compared by presence and number of entries only, not by the url and signature
    // of each entry.
    EXPECT_EQ(from_tree->platforms.has_value(), from_document->platforms.has_value());
    if (from_tree->platforms) {
      EXPECT_EQ(from_tree->platforms->size(), from_document->platforms->size());
    }
  }
  // A document that ends too early, or that has a second value after the first, gives no tree at
  // all, not a tree of what was read up to there.
  EXPECT_FALSE(read_manifest_tree("{\"version\": \"1.0.0\""));
  EXPECT_FALSE(read_manifest_tree("[] []"));
}

// 4 MiB of "[]," wherever the manifest does not look keeps the tree small.
TEST(ManifestTree, DropsWhatTheManifestDoesNotRead) {
  // Each round adds three bytes, so the text grows to about 1.4 million empty arrays.
  std::string junk = "[";
  while (junk.size() < (4 << 20)) junk += "[],";
  // JSON allows no comma after the last element, so one more empty array follows the last comma
  // before the outer array is closed.
  junk += "[]]";
  // The junk stands in turn as the whole document, in an unread top-level field, in an unread
  // field of a platform entry, and as the value of "notes", which is read but should be a string.
  const std::string bodies[] = {
      junk,
      R"({"version": "1.0.0", "url": "https://dl.example/x", "signature": "s", "junk": )" + junk + "}",
      R"({"version": "1.0.0", "platforms": {"a": {"url": "https://dl.example/x", "signature": "s", "junk": )" + junk + "}}}",
      R"({"version": "1.0.0", "notes": )" + junk + "}",
  };
  for (const auto& body : bodies) {
    const auto tree = read_manifest_tree(body);
    ASSERT_TRUE(tree) << body.substr(0, 80);
    // The length of the dump stands for the size of the tree: under 200 bytes from a body of over
    // 4 MiB.
    EXPECT_LT(tree->dump().size(), 200u) << tree->dump().substr(0, 200);
  }
}

TEST(ChooseDownload, TriesTheCandidatesInOrder) {
  const auto candidates = candidate_keys(kWindows);
  // value() throws if the manifest is refused, so a mistake in the test data ends the test instead
  // of passing for a result of choose_download.
  auto manifest_with = [](json platforms) {
    return read_manifest({{"version", "1.0.0"}, {"platforms", platforms}}).value();
  };
  // The name goes into both the url and the signature, so either one tells which entry was chosen.
  auto entry = [](const std::string& name) { return json{{"url", "https://dl.example/" + name}, {"signature", name}}; };

  // The plain key is listed first and also sorts first in the JSON object. Getting the nsis entry
  // therefore shows that the order of the candidates decides, not the order of the platforms.
  auto both = choose_download(manifest_with({{"windows-x86_64", entry("plain")}, {"windows-x86_64-nsis", entry("nsis")}}),
                              candidates);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->download.signature, "nsis");
  EXPECT_EQ(both->platform_key, "windows-x86_64-nsis");

  auto plain_only = choose_download(manifest_with({{"windows-x86_64", entry("plain")}}), candidates);
  ASSERT_TRUE(plain_only) << plain_only.error();
  EXPECT_EQ(plain_only->download.url, "https://dl.example/plain");

  // A package of another installer kind is no substitute: the msi entry is passed over, and the
  // error lists the keys that were tried, in order.
  auto msi_only = choose_download(manifest_with({{"windows-x86_64-msi", entry("msi")}}), candidates);
  ASSERT_FALSE(msi_only);
  EXPECT_EQ(msi_only.error(),
            "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the "
            "response `platforms` object");

  // A top-level download belongs to no platform key, so the result reports the first candidate as
  // its key.
  auto top_level = choose_download(
      read_manifest({{"version", "1.0.0"}, {"url", "https://dl.example/any"}, {"signature", "any"}}).value(), candidates);
  ASSERT_TRUE(top_level) << top_level.error();
  EXPECT_EQ(top_level->download.signature, "any");
  EXPECT_EQ(top_level->platform_key, "windows-x86_64-nsis") << "the most specific candidate";
}

}  // namespace
}  // namespace tsy::update
