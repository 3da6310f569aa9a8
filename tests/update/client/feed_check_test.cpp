// The feed check against the scripted HTTPS server on 127.0.0.1.
#include <gtest/gtest.h>

#include "fixture.h"
#include "update/client/client.h"
#include "util/path_text.h"

namespace tsy::update {
namespace {

using nlohmann::json;
using testing::FeedServer;
using testing::ScopedEnv;

// Pins the platform so the expected keys and paths are the same on whatever system runs the tests.
// With bundle type nsis the client looks for "windows-x86_64-nsis" first and then
// "windows-x86_64".
const PlatformValues kWindows{.target = "windows", .arch = "x86_64", .bundle_type = "nsis"};

// The version text goes unchanged into the notes, the URL and the signature, so a test can tell
// which release, and which platform entry, an offer came from. The two platform entries carry
// different signatures for the same reason.
json manifest(const std::string& version) {
  return {{"version", version},
          {"notes", "Notes for " + version},
          {"pub_date", "2024-05-01T12:00:00+02:00"},
          {"platforms",
           {{"windows-x86_64", {{"url", "https://127.0.0.1/pkg-" + version + ".exe"}, {"signature", "sig-" + version}}},
            {"linux-x86_64", {{"url", "https://127.0.0.1/linux.tar"}, {"signature", "linux-sig"}}}}}};
}

// The body is serialized here because a route holds the response as text, not as nested JSON.
json ok(const json& body) { return {{"status", 200}, {"body", body.dump()}}; }
// The body is deliberately not JSON: a 404 or 500 has to be judged by its status, since a parsed
// body would end the check with a decoding error instead of moving on.
json status(int code) { return {{"status", code}, {"body", "nothing here"}}; }

// Each test scripts routes on the shared server, adjusts config_, runs check() and then compares
// the outcome and the requests the server recorded. GoogleTest builds a new fixture per test, so
// edits to config_ do not leak into the next one, while the server and its routes are shared. A
// test therefore sets its own routes before it checks.
class FeedCheck : public ::testing::Test {
 protected:
  // Version 0.1.0 is the installed version that offers are compared with. The endpoint keeps its
  // placeholders, so with kWindows the request goes to /updates/windows-x86_64.json.
  FeedCheck() : server_(FeedServer::shared()), config_(make_config().value()) {
    config_.version = "0.1.0";
    config_.updater.endpoints = {server_.https_url("/updates/{{target}}-{{arch}}.json")};
  }

  // Three outcomes: an error text, an empty optional for "no update", or an offer. A new client is
  // built on every call, so changes to config_ or to the environment between two calls take
  // effect. Build failures get their own prefix, which keeps them from passing for a feed error.
  std::expected<std::optional<UpdateOffer>, std::string> check(const PlatformValues& platform = kWindows) {
    auto client = make_update_client(config_, platform, nullptr);
    if (!client) return std::unexpected("building the client failed: " + client.error());
    // A default-constructed stop token has no stop state, so the check cannot be cancelled from
    // here.
    auto offer = (*client)->check(std::stop_token());
    if (!offer) return std::unexpected(std::move(offer.error().text));
    return std::move(*offer);
  }

  // Request targets in the order recorded, query string included. Tests compare the whole list, so
  // an extra request fails as surely as a missing one.
  std::vector<std::string> targets() const {
    std::vector<std::string> seen;
    for (const auto& request : server_.requests()) seen.push_back(request["target"]);
    return seen;
  }

  FeedServer& server_;
  Config config_;
};

TEST_F(FeedCheck, NewerReleaseBecomesAnOffer) {
  server_.set_routes({{"/updates/windows-x86_64.json", ok(manifest("v1.0.0"))}});
  auto result = check();
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(*result);
  // The first star unwraps the expected, the second the optional; both were asserted above.
  const UpdateOffer& offer = **result;
  // The leading "v" is dropped when the version is parsed, while the notes, URL and signature keep
  // the manifest's own text.
  EXPECT_EQ(offer.version.to_string(), "1.0.0");
  EXPECT_EQ(offer.notes, "Notes for v1.0.0");
  ASSERT_TRUE(offer.date);
  // 12:00 at offset +02:00 is 10:00 UTC on 1 May 2024, so ignoring the offset would give a value
  // 7200 seconds too large.
  EXPECT_EQ(offer.date->unix_seconds, 1714557600);
  EXPECT_EQ(offer.download_url, "https://127.0.0.1/pkg-v1.0.0.exe");
  EXPECT_EQ(offer.signature, "sig-v1.0.0");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["target"], "/updates/windows-x86_64.json");
  EXPECT_EQ(requests[0]["headers"]["user-agent"], "tsy-updater/0.1.0");
  EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
}

// The share a release is offered to travels in the offer; the request says nothing of the
// installation's roll-out number.
TEST_F(FeedCheck, TheRolloutTravelsInTheOffer) {
  // A missing field must stay distinct from 0: the first gives an empty optional, the second an
  // offer with a share of 0.
  const struct {
    json rollout;  // null: no such field
    std::optional<int> offered;
  } cases[] = {{nullptr, std::nullopt}, {0, 0}, {20, 20}, {100, 100}};
  for (const auto& c : cases) {
    json release = manifest("1.0.0");
    if (!c.rollout.is_null()) release["rollout"] = c.rollout;
    server_.set_routes({{"/updates/windows-x86_64.json", ok(release)}});
    auto result = check();
    ASSERT_TRUE(result) << c.rollout << ": " << result.error();
    ASSERT_TRUE(*result) << c.rollout;
    EXPECT_EQ((*result)->rollout, c.offered) << c.rollout;
    const auto requests = server_.requests();
    // One request per round holds because set_routes starts a new request log; otherwise the
    // second round would count two.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["target"], "/updates/windows-x86_64.json");
    // The exact target above rules out a query parameter, and this loop rules out a header.
    for (const auto& [name, value] : requests[0]["headers"].items()) {
      EXPECT_EQ(name.find("rollout"), std::string::npos) << name;
    }
  }

  // An out-of-range share fails the whole check; it is neither clamped to 100 nor treated as
  // absent.
  json refused = manifest("1.0.0");
  refused["rollout"] = 120;
  server_.set_routes({{"/updates/windows-x86_64.json", ok(refused)}});
  auto result = check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid value for `rollout`: integer `120`, expected an integer percentage from 0 to 100");
}

TEST_F(FeedCheck, ExpandsPlaceholdersInTheQuery) {
  // The "+" must arrive as %2B, because a bare "+" in a query is commonly decoded as a space and
  // the feed would then see "1.2.0 7".
  config_.version = "1.2.0+7";
  config_.updater.endpoints = {server_.https_url("/feed/{{bundle_type}}?v={{current_version}}&t={{target}}-{{arch}}")};
  // The route is keyed by path alone, though the request carries a query. Version 0.0.1 is older
  // than 1.2.0+7, so the check succeeds without an offer.
  server_.set_routes({{"/feed/nsis", ok(manifest("0.0.1"))}});
  auto result = check();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_EQ(targets(), (std::vector<std::string>{"/feed/nsis?v=1.2.0%2B7&t=windows-x86_64"}));
}

TEST_F(FeedCheck, OutcomeOfEachEndpointDecidesWhatHappensNext) {
  // Fetched once, because the expected error texts below must contain the same URL the client was
  // given.
  const std::string closed = server_.closed_url("/a.json");
  // The rules the table pins down: a valid manifest or a 204 ends the check; a network error, a
  // 404, a 500 or a manifest lacking a required field moves on to the next endpoint. If none
  // succeeds, the latest recorded error is reported, and a 404 does not replace one: "invalid then
  // 404" still reports the missing field, while "invalid then unreachable" reports the network
  // error. A body that is not JSON or breaks off ends the check even with endpoints left.
  const struct {
    std::string name;
    std::vector<std::string> endpoints;  // "closed" or a path on the server
    json routes;
    std::optional<std::string> version;  // the offered version, when the check finds one
    std::string error;                   // the error text's start, when it fails
    std::vector<std::string> asked;      // paths the server saw
  } cases[] = {
      {"204 after a network error", {"closed", "/b"}, {{"/b", status(204)}}, std::nullopt, "", {"/b"}},
      {"204 ends before later endpoints", {"/a", "/b"}, {{"/a", status(204)}, {"/b", ok(manifest("2.0.0"))}},
       std::nullopt, "", {"/a"}},
      {"unreachable then 404", {"closed", "/b"}, {{"/b", status(404)}}, std::nullopt,
       "error sending request for url (" + closed + "): ", {"/b"}},
      {"all 404", {"/a", "/b"}, {{"/a", status(404)}, {"/b", status(404)}}, std::nullopt,
       "Could not fetch a valid release JSON from the remote", {"/a", "/b"}},
      {"invalid then valid", {"/a", "/b"}, {{"/a", ok({{"notes", "x"}})}, {"/b", ok(manifest("1.0.0"))}}, "1.0.0", "",
       {"/a", "/b"}},
      {"invalid then 404", {"/a", "/b"}, {{"/a", ok({{"notes", "x"}})}, {"/b", status(404)}}, std::nullopt,
       "missing field `version`", {"/a", "/b"}},
      {"invalid then unreachable", {"/a", "closed"}, {{"/a", ok({{"notes", "x"}})}}, std::nullopt,
       "error sending request for url (" + closed + "): ", {"/a"}},
      {"unreachable then valid", {"closed", "/b"}, {{"/b", ok(manifest("1.0.0"))}}, "1.0.0", "", {"/b"}},
      {"500 then valid", {"/a", "/b"}, {{"/a", status(500)}, {"/b", ok(manifest("1.0.0"))}}, "1.0.0", "", {"/a", "/b"}},
      {"valid stops", {"/a", "/b"}, {{"/a", ok(manifest("1.0.0"))}, {"/b", ok(manifest("2.0.0"))}}, "1.0.0", "", {"/a"}},
      {"not JSON ends at once", {"/a", "/b"}, {{"/a", {{"body", "<html>"}}}, {"/b", ok(manifest("1.0.0"))}},
       std::nullopt, "error decoding response body for url (" + server_.https_url("/a") + ")", {"/a"}},
      {"body broken off ends at once", {"/a", "/b"},
       {{"/a", {{"body", manifest("1.0.0").dump()}, {"cut_after", 10}}}, {"/b", ok(manifest("1.0.0"))}}, std::nullopt,
       "request or response body error for url (" + server_.https_url("/a") + "): ", {"/a"}},
  };
  for (const auto& c : cases) {
    config_.updater.endpoints.clear();
    for (const auto& endpoint : c.endpoints) {
      config_.updater.endpoints.push_back(endpoint == "closed" ? closed : server_.https_url(endpoint));
    }
    server_.set_routes(c.routes);
    auto result = check();
    // An empty error text marks a case that must succeed, with or without an offer.
    if (!c.error.empty()) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_TRUE(result.error().starts_with(c.error)) << c.name << ": " << result.error();
      // Texts ending in ": " are followed by a detail that is not pinned here, so those match as a
      // prefix; the others must match in full.
      if (!c.error.ends_with(": ")) {
        EXPECT_EQ(result.error(), c.error) << c.name;
      }
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(result->has_value(), c.version.has_value()) << c.name;
      // EXPECT_EQ above does not stop the test, so both optionals are tested before they are
      // dereferenced.
      if (*result && c.version) {
        EXPECT_EQ((*result)->version.to_string(), *c.version) << c.name;
      }
    }
    // Shows that later endpoints were really skipped, which the result alone cannot. Closed
    // endpoints leave no entry because they do not reach the server.
    EXPECT_EQ(targets(), c.asked) << c.name;
  }
}

TEST_F(FeedCheck, OnlyANewerVersionIsAnUpdate) {
  // Against the installed 0.1.0, a pre-release such as 0.1.0-rc.1 ranks lower, but build metadata
  // counts in the comparison: 0.1.0+1 is an update, although plain semantic-version precedence
  // would call the two equal.
  const struct {
    std::string version;
    bool update;
  } cases[] = {{"0.1.0", false}, {"0.0.9", false}, {"0.1.0-rc.1", false}, {"0.1.0+1", true}, {"0.1.1", true},
               {"v0.2.0", true}};
  for (const auto& c : cases) {
    server_.set_routes({{"/updates/windows-x86_64.json", ok(manifest(c.version))}});
    auto result = check();
    ASSERT_TRUE(result) << c.version << ": " << result.error();
    EXPECT_EQ(result->has_value(), c.update) << c.version;
  }
}

TEST_F(FeedCheck, PlatformChoiceFailsEvenWhenNotNewer) {
  // Version 0.0.1 is older than the installed 0.1.0, so getting an error rather than "no update"
  // shows that the platform entry is chosen before versions are compared.
  json only_msi = manifest("0.0.1");
  only_msi["platforms"] = {{"windows-x86_64-msi", {{"url", "https://127.0.0.1/p.msi"}, {"signature", "s"}}}};
  server_.set_routes({{"/updates/windows-x86_64.json", ok(only_msi)}});
  auto result = check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the response "
            "`platforms` object");

  // Both the bundle-specific and the plain entry are present now; the specific one must win, so
  // "sig-1.0.0" would be the wrong signature.
  json nsis = manifest("1.0.0");
  nsis["platforms"]["windows-x86_64-nsis"] = {{"url", "https://127.0.0.1/nsis.exe"}, {"signature", "nsis-sig"}};
  server_.set_routes({{"/updates/windows-x86_64.json", ok(nsis)}});
  result = check();
  // The message picks its text by state because calling error() on an expected that holds a value
  // is undefined; here the assertion can also fail on an empty optional.
  ASSERT_TRUE(result && *result) << (result ? "no update" : result.error());
  EXPECT_EQ((*result)->signature, "nsis-sig");
}

// A build of the default bundle type asks for its own system's feed and takes its own entry:
// "linux-x86_64" on Linux, "windows-x86_64" on Windows.
TEST_F(FeedCheck, TheBuildAsksForItsOwnKeys) {
  config_.updater.bundle_type = "unknown";
  const std::string own = testing::own_platform_key();
  server_.set_routes({{"/updates/" + own + ".json", ok(manifest("1.0.0"))}});
  // Passes the platform derived from the running build in place of kWindows. The single route is
  // this system's path, so asking under another key would find no manifest.
  auto result = check(this_platform(config_));
  ASSERT_TRUE(result && *result) << (result ? "no update" : result.error());
  EXPECT_EQ((*result)->signature, manifest("1.0.0")["platforms"][own]["signature"]);
}

TEST_F(FeedCheck, TopLevelDownloadNeedsASignature) {
  // No platforms object here: the download URL sits at the top level, and without a signature
  // beside it the release is refused instead of offered unsigned.
  server_.set_routes({{"/updates/windows-x86_64.json", ok({{"version", "1.0.0"}, {"url", "https://127.0.0.1/p"}})}});
  auto result = check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the `signature` field was not set on the updater response");
}

TEST_F(FeedCheck, NoEndpointsIsABuildError) {
  config_.updater.endpoints.clear();
  // Built directly and not through check(), which would put its own prefix before the error text.
  // An empty endpoint list is refused before any request is made.
  auto client = make_update_client(config_, kWindows, nullptr);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "Updater does not have any endpoints set.");
}

TEST_F(FeedCheck, ChecksCertificatesAndHostNames) {
  server_.set_routes({{"/updates/windows-x86_64.json", ok(manifest("1.0.0"))}});
  {
    // The override is confined to this block, so the host name cases below run with the test's
    // usual trust settings.
    ScopedEnv other_ca("SSL_CERT_FILE", path_text(server_.other_ca_file()));
    auto result = check();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("error sending request for url (" +
                                           server_.https_url("/updates/windows-x86_64.json") + "): " +
                                           testing::kUntrustedCertificateText))
        << result.error();
    // The wrong CA is still in force, so success here comes from the flag alone.
    config_.updater.dangerous_accept_invalid_certs = true;
    result = check();
    EXPECT_TRUE(result && *result) << (result ? "no update" : result.error());
    // Switched back so that the host name cases are judged with certificate checks on.
    config_.updater.dangerous_accept_invalid_certs = false;
  }

  config_.updater.endpoints = {server_.wrong_host_url("/updates/{{target}}-{{arch}}.json")};
  auto wrong_host = check();
  ASSERT_FALSE(wrong_host);
  EXPECT_TRUE(wrong_host.error().starts_with("error sending request for url (" +
                                             server_.wrong_host_url("/updates/windows-x86_64.json") + "): "))
      << wrong_host.error();
  // The reason is searched for anywhere in the text, since its position after the prefix is not
  // fixed.
  EXPECT_NE(wrong_host.error().find(testing::kWrongHostText), std::string::npos) << wrong_host.error();
  config_.updater.dangerous_accept_invalid_hostnames = true;
  auto relaxed = check();
  EXPECT_TRUE(relaxed && *relaxed) << (relaxed ? "no update" : relaxed.error());

  // With both relaxations off again, localhost must pass the full check by its name.
  config_.updater.dangerous_accept_invalid_hostnames = false;
  config_.updater.endpoints = {server_.localhost_url("/updates/{{target}}-{{arch}}.json")};
  auto by_name = check();
  EXPECT_TRUE(by_name && *by_name) << (by_name ? "no update" : by_name.error());
}

// The CA comes from CURL_CA_BUNDLE, else SSL_CERT_FILE, as for the curl tool; SSL_CERT_DIR
// adds a folder of CAs where the TLS library reads one and changes nothing where it does not
// (Schannel). Without either file Windows trusts its own store; Wine trusts any certificate
// then, so the refusal is shown through another CA's file only.
TEST_F(FeedCheck, TheCaVariablesNameTheTrustedCertificates) {
  server_.set_routes({{"/updates/windows-x86_64.json", ok(manifest("1.0.0"))}});
  {
    ScopedEnv bundle("CURL_CA_BUNDLE", path_text(server_.other_ca_file()));
    auto refused = check();
    ASSERT_FALSE(refused) << "CURL_CA_BUNDLE comes before SSL_CERT_FILE";
    EXPECT_TRUE(refused.error().starts_with("error sending request for url (" +
                                            server_.https_url("/updates/windows-x86_64.json") + "): " +
                                            testing::kUntrustedCertificateText))
        << refused.error();
  }
  {
    // The reverse of the block above: the right CA is in CURL_CA_BUNDLE and the wrong one in
    // SSL_CERT_FILE, so success requires the first to win.
    ScopedEnv bundle("CURL_CA_BUNDLE", path_text(server_.ca_file()));
    ScopedEnv file("SSL_CERT_FILE", path_text(server_.other_ca_file()));
    auto accepted = check();
    EXPECT_TRUE(accepted && *accepted) << (accepted ? "no update" : accepted.error());
  }
  // A file name no ANSI code page holds, for the test CA and for another.
  testing::TempDir named;
  // Mixing scripts in one name means a conversion through a single-byte or regional code page
  // would lose characters and the file would not be found. The names go through the path_text
  // helpers both ways.
  const auto trusted = named.path() / path_from_text("証明書-Ωmega.crt");
  const auto other = named.path() / path_from_text("другой-Ωmega.crt");
  std::filesystem::copy_file(server_.ca_file(), trusted);
  std::filesystem::copy_file(server_.other_ca_file(), other);
  {
    ScopedEnv file("SSL_CERT_FILE", path_text(trusted));
    auto accepted = check();
    EXPECT_TRUE(accepted && *accepted) << (accepted ? "no update" : accepted.error());
  }
  {
    // The counterpart to the success above: if the variable were ignored or the file skipped, this
    // check could succeed as well.
    ScopedEnv file("SSL_CERT_FILE", path_text(other));
    EXPECT_FALSE(check()) << "the file under the other name is read";
  }
  // Declared after the temporary folder, so it is destroyed first and the variable does not
  // outlast the folder it names.
  ScopedEnv folder("SSL_CERT_DIR", path_text(named.path()));
  auto with_folder = check();
  EXPECT_TRUE(with_folder && *with_folder) << (with_folder ? "no update" : with_folder.error());
}

TEST_F(FeedCheck, FollowsRedirectsOnlyToHttps) {
  config_.updater.endpoints = {server_.https_url("/moved")};
  server_.set_routes({{"/moved", {{"status", 302}, {"headers", {{"Location", server_.https_url("/real")}}}}},
                      {"/real", ok(manifest("1.0.0"))}});
  auto followed = check();
  ASSERT_TRUE(followed && *followed) << (followed ? "no update" : followed.error());

  // Same redirect, but to plain HTTP. The error names the redirecting URL, and the request list
  // below shows that /real was not fetched.
  server_.set_routes({{"/moved", {{"status", 302}, {"headers", {{"Location", server_.http_url("/real")}}}}},
                      {"/real", ok(manifest("1.0.0"))}});
  auto refused = check();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("error following redirect for url (" + server_.https_url("/moved") + "): "))
      << refused.error();
  EXPECT_EQ(targets(), (std::vector<std::string>{"/moved"}));

  // The routes are unchanged, so the flag is what lets the same redirect through.
  config_.updater.dangerous_insecure_transport_protocol = true;
  auto insecure = check();
  EXPECT_TRUE(insecure && *insecure) << (insecure ? "no update" : insecure.error());
}

TEST_F(FeedCheck, ReadsChunkedAndSlowBodies) {
  // Pieces of 7 bytes cut through JSON tokens, and the 1500 ms pause falls partway through the
  // body. The client has to join the pieces and wait before parsing, and its default timeouts must
  // allow such a gap.
  server_.set_routes({{"/updates/windows-x86_64.json",
                       {{"body", manifest("1.0.0").dump()}, {"chunked", true}, {"chunk_size", 7}, {"pause_after", 40},
                        {"pause_ms", 1500}}}});
  auto result = check();
  ASSERT_TRUE(result && *result) << (result ? "no update" : result.error());
}

TEST_F(FeedCheck, RefusesAManifestPastItsOwnCap) {
  const std::string too_large = "request or response body error for url (" +
                                server_.https_url("/updates/windows-x86_64.json") + "): the body is larger than ";
  EXPECT_EQ(config_.updater.max_feed_size, 4194304u);
  // One byte over the default cap of 4 * 1024 * 1024 = 4194304.
  server_.set_routes({{"/updates/windows-x86_64.json", {{"body_size", 4194305}}}});
  auto result = check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), too_large + "4194304 bytes");

  config_.updater.max_feed_size = 1000;
  // A chunked response carries no Content-Length, so the cap has to be enforced on the bytes
  // received and not on an announced size.
  server_.set_routes({{"/updates/windows-x86_64.json", {{"body_size", 5000}, {"chunked", true}}}});
  result = check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), too_large + "1000 bytes");
}

TEST_F(FeedCheck, KeepsAConfiguredAcceptHeader) {
  server_.set_routes({{"/feed", ok(manifest("1.0.0"))}});
  // Calls check_feed directly to supply its own headers, so the error is a struct with a text
  // field and not the plain string the fixture's check() returns.
  FeedRequest request{.endpoints = {server_.https_url("/feed")},
                      .current_version = Version::parse("0.1.0").value(),
                      .platform = kWindows,
                      .http = {.headers = {{"accept", "text/plain"}, {"X-Channel", "beta"}}, .total_timeout = std::nullopt},
                      .max_body_size = 1 << 20};
  auto result = check_feed(request);
  ASSERT_TRUE(result && *result) << (result ? "no update" : result.error().text);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The configured value replaces the default "application/json"; it is not joined to it.
  EXPECT_EQ(requests[0]["headers"]["accept"], "text/plain");
  EXPECT_EQ(requests[0]["headers"]["x-channel"], "beta");
}

}  // namespace
}  // namespace tsy::update
