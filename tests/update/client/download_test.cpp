// Package download against the scripted HTTPS server, and the whole download-and-install
// with a real minisign signature.
#include <gtest/gtest.h>
#include <sodium.h>

#include "fixture.h"
#include "platform/files.h"
#include "update/client/client.h"
#include "update/client/download.h"
#include "util/base64.h"
#include "util/path_text.h"
#include "util/system_message.h"

namespace tsy::update {
namespace {

// What the refusal of an unbound signature tells the publisher to do.
const std::string kHowToSign =
    " (sign the package with `tsy-release sign`, which names its version and platform, or build the program with "
    "TSY_REQUIRE_BOUND_SIGNATURES=OFF to accept plain minisign signatures)";

using nlohmann::json;
using testing::FeedServer;
using testing::kEveryStep;
using testing::ScopedEnv;
using testing::TempDir;

// One leading plus and leading zeros are accepted, while a minus, a blank or any other character
// makes the total unknown. An unknown total is nullopt and never 0, which is a valid length. The
// largest value is 18446744073709551615; one more overflows and gives nullopt instead of wrapping
// round.
TEST(AnnouncedTotal, CountsOnlyPlainUnsignedDecimals) {
  const struct {
    std::optional<std::string> header;
    std::optional<std::uint64_t> total;
  } cases[] = {
      {"1024", 1024},
      {"+1024", 1024},
      {"0", 0},
      {"00012", 12},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1024 ", std::nullopt},
      {" 1024", std::nullopt},
      {"1024\t", std::nullopt},
      {"1 024", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"abc", std::nullopt},
      {"12\x7f", std::nullopt},
      {"\xc3\xa9", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(announced_total(c.header), c.total) << c.header.value_or("<absent>");
  }
}

// What the progress callbacks reported: chunks and totals grow together, so the same index in both
// belongs to one call.
struct Recorded {
  std::vector<std::uint64_t> chunks;
  std::vector<std::optional<std::uint64_t>> totals;
  int completions = 0;
  std::uint64_t sum() const {
    std::uint64_t total = 0;
    for (auto chunk : chunks) total += chunk;
    return total;
  }
};

// Downloads one address from the shared server into a new private file. Each test sets the
// server's routes first and then looks at the result of download() and at what the callbacks left
// in recorded_.
class Download : public ::testing::Test {
 protected:
  Download() : server_(FeedServer::shared()) {
    url_ = server_.https_url("/package");
    // 16,777,216 bytes, more than any body served here, so the limit matters only to the test that
    // lowers it.
    max_size_ = 1 << 24;
  }

  // The downloaded bytes, or the error text; checks the digest against them.
  std::expected<std::string, std::string> download() {
    // The folder goes when this method returns, so the bytes are read into memory before that.
    TempDir dir;
    const auto path = dir.path() / "package";
    auto file = platform::create_private_file(path);
    EXPECT_TRUE(file);
    // The ASSERT macros cannot be used in a function that returns a value, so the failed
    // expectation is followed by a return.
    if (!file) return std::unexpected(system_message(file.error()));
    auto package = download_package(
        url_, max_size_, file->get(), settings_,
        [this](std::uint64_t chunk, std::optional<std::uint64_t> total) {
          recorded_.chunks.push_back(chunk);
          recorded_.totals.push_back(total);
        },
        [this] { ++recorded_.completions; });
    // The download writes through the open handle; it is closed before the file is read by its
    // path.
    file->reset();
    if (!package) {
      last_kind_ = package.error().kind;
      return std::unexpected(package.error().text);
    }
    const std::string bytes = testing::read_file(path);
    EXPECT_EQ(package->size, bytes.size());
    PackageDigest digest;
    // Computes the digest a second time from the file, with libsodium's generic hash and no key. A
    // digest taken over anything but the bytes written, such as one that misses a chunk, would
    // differ.
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       nullptr, 0);
    EXPECT_EQ(package->digest, digest) << "the digest is of the bytes written";
    return bytes;
  }

  FeedServer& server_;
  std::string url_;
  std::uint64_t max_size_ = 0;
  HttpSettings settings_;
  Recorded recorded_;
  std::optional<ClientErrorKind> last_kind_;
};

TEST_F(Download, ReportsEveryChunkWithTheAnnouncedTotal) {
  server_.set_routes({{"/package", {{"body_size", 1200000}}}});
  auto package = download();
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(*package, std::string(1200000, 'x'));
  EXPECT_EQ(recorded_.sum(), 1200000u);
  // A body of this size must arrive in several pieces, or the sum above would say nothing about
  // adding chunks up.
  EXPECT_GT(recorded_.chunks.size(), 1u);
  for (const auto& total : recorded_.totals) EXPECT_EQ(total, 1200000u);
  EXPECT_EQ(recorded_.completions, 1);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["accept"], "application/octet-stream");
  EXPECT_EQ(requests[0]["headers"]["user-agent"], "tsy-updater/0.1.0");
}

TEST_F(Download, TotalFollowsTheContentLengthRule) {
  // Each body is 1,024 bytes long and arrives whole. What differs is whether its length can be
  // announced: "+1024" counts as 1024, while a trailing blank, chunked framing or no length at all
  // leaves the total unknown without failing the download.
  const struct {
    json route;
    std::optional<std::uint64_t> total;
  } cases[] = {
      {{{"body_size", 1024}, {"length", "+1024"}}, 1024},
      {{{"body_size", 1024}, {"length", "1024 "}}, std::nullopt},
      {{{"body_size", 1024}, {"chunked", true}, {"chunk_size", 100}}, std::nullopt},
      // Ended by the connection's close (after TLS's close_notify), as HTTP/1.1 allows.
      {{{"body_size", 1024}, {"length", "none"}}, std::nullopt},
      {{{"body_size", 1024}}, 1024},
  };
  for (const auto& c : cases) {
    server_.set_routes({{"/package", c.route}});
    // download() adds to what is already recorded, so each case starts from an empty record.
    recorded_ = {};
    auto package = download();
    ASSERT_TRUE(package) << c.route.dump() << ": " << package.error();
    EXPECT_EQ(package->size(), 1024u);
    // An empty list would let the loop below pass without comparing anything.
    ASSERT_FALSE(recorded_.totals.empty());
    for (const auto& total : recorded_.totals) EXPECT_EQ(total, c.total) << c.route.dump();
    EXPECT_EQ(recorded_.completions, 1);
  }
}

TEST_F(Download, StatusOutsideSuccessIsAnError) {
  const struct {
    int status;
    std::string error;
  } cases[] = {
      {503, "`Download request failed with status: 503 Service Unavailable`"},
      {404, "`Download request failed with status: 404 Not Found`"},
      {499, "`Download request failed with status: 499 <unknown status code>`"},
      {302, "`Download request failed with status: 302 Found`"},  // no Location: nothing to follow
  };
  for (const auto& c : cases) {
    // The server sends a reason of its own, which must not appear: the error takes its words from
    // the status number. 499 has no standard phrase and gets the placeholder.
    server_.set_routes({{"/package", {{"status", c.status}, {"reason", "Whatever The Server Says"}, {"body", "no"}}}});
    recorded_ = {};
    auto package = download();
    ASSERT_FALSE(package) << c.status;
    EXPECT_EQ(package.error(), c.error);
    // The body of an error answer is not package data, so it is not reported as progress.
    EXPECT_TRUE(recorded_.chunks.empty());
    EXPECT_EQ(recorded_.completions, 0);
  }
}

// A body cut short of its length says how much is missing, whatever the TLS library says.
TEST_F(Download, BrokenBodyIsAnError) {
  const std::string body_error = "request or response body error for url (" + url_ + "): ";
  const struct {
    // The first body announces 100,000 bytes and stops after 50,000, so 50,000 are missing. A
    // chunked body announces no length, so the missing part cannot be counted and only the start
    // of the message is fixed.
    json route;
    std::optional<std::string> reason;  // nullopt: the TLS library's
  } cases[] = {
      {{{"body_size", 100000}, {"cut_after", 50000}}, "transfer closed with 50000 bytes remaining to read"},
      {{{"body_size", 100000}, {"chunked", true}, {"cut_after", 50000}}, std::nullopt},
  };
  for (const auto& c : cases) {
    server_.set_routes({{"/package", c.route}});
    recorded_ = {};
    auto package = download();
    ASSERT_FALSE(package) << c.route.dump();
    if (c.reason) {
      EXPECT_EQ(package.error(), body_error + *c.reason);
    } else {
      EXPECT_TRUE(package.error().starts_with(body_error)) << package.error();
    }
    // Completion is reported for a whole body only, although some chunks may have been reported
    // before the break.
    EXPECT_EQ(recorded_.completions, 0);
  }
}

TEST_F(Download, WaitsForAStalledServer) {
  // The server sends 1,000 of 4,096 bytes and then nothing for two seconds. With the default
  // settings this silence does not end the download.
  server_.set_routes({{"/package", {{"body_size", 4096}, {"pause_after", 1000}, {"pause_ms", 2000}}}});
  auto package = download();
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(package->size(), 4096u);
}

TEST_F(Download, RefusesBodiesPastTheMaximumOrTheAnnouncedLength) {
  max_size_ = 1000;
  const std::string too_large = "request or response body error for url (" + server_.https_url("/package") +
                                "): the package is larger than the maximum of 1000 bytes";
  // The chunked body does not tell its size, so it can be refused only while it arrives: after 900
  // bytes the next 300 would make 1,200. The other announces 5,000 at once. Both give the same
  // text.
  for (const json& route : {json{{"body_size", 5000}, {"chunked", true}, {"chunk_size", 300}}, json{{"body_size", 5000}}}) {
    server_.set_routes({{"/package", route}});
    recorded_ = {};
    auto package = download();
    ASSERT_FALSE(package) << route.dump();
    EXPECT_EQ(package.error(), too_large);
    // Bytes past the limit are never reported as received.
    EXPECT_LE(recorded_.sum(), 1000u);
    EXPECT_EQ(recorded_.completions, 0);
  }

  // Framed as chunked while announcing a shorter Content-Length.
  max_size_ = 1 << 20;
  // The limit is now 1,048,576 bytes, so 5,000 would fit and only the contradiction between the
  // framing and the announced 1,000 can end the download. The reason after the prefix is left
  // open.
  server_.set_routes({{"/package",
                       {{"body_size", 5000}, {"chunked", true}, {"chunk_size", 300}, {"length", "none"},
                        {"headers", {{"Content-Length", "1000"}}}}}});
  recorded_ = {};
  auto lying = download();
  ASSERT_FALSE(lying);
  EXPECT_TRUE(lying.error().starts_with("request or response body error for url (" + server_.https_url("/package") +
                                        "): "))
      << lying.error();
  EXPECT_LE(recorded_.sum(), 1000u);
}

TEST_F(Download, RedirectsOnlyToHttps) {
  // The first address is HTTPS and only the target is plain HTTP, so this shows that the rule
  // holds for each hop and not just for the configured address.
  server_.set_routes({{"/package", {{"status", 301}, {"headers", {{"Location", server_.http_url("/real")}}}}},
                      {"/real", {{"body_size", 10}}}});
  auto refused = download();
  ASSERT_FALSE(refused);
  // The error names the address that was asked for, not the target of the redirect.
  EXPECT_TRUE(refused.error().starts_with("error following redirect for url (" + url_ + "): "))
      << refused.error();

  // The same redirect to an HTTPS target is followed, which shows that redirects as such are
  // allowed.
  server_.set_routes({{"/package", {{"status", 307}, {"headers", {{"Location", server_.https_url("/real")}}}}},
                      {"/real", {{"body_size", 10}}}});
  auto followed = download();
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(*followed, "xxxxxxxxxx");
}

TEST_F(Download, RefusesAnUntrustedServer) {
  // For this test the certificate authority file is replaced by one that does not vouch for the
  // server. The TLS handshake fails before a request is sent, hence "error sending request" and
  // not a body error.
  ScopedEnv other_ca("SSL_CERT_FILE", path_text(server_.other_ca_file()));
  server_.set_routes({{"/package", {{"body_size", 10}}}});
  auto package = download();
  ASSERT_FALSE(package);
  EXPECT_TRUE(package.error().starts_with("error sending request for url (" + url_ + "): " +
                                          testing::kUntrustedCertificateText))
      << package.error();
}

// download_and_install through the real client: download, minisign check, hand-off.
class DownloadAndInstall : public ::testing::Test {
 protected:
  // Makes scratch_ the system temporary directory, so the folders made for an installation appear
  // where attempt_dirs() looks for them.
  DownloadAndInstall()
      : server_(FeedServer::shared()), tmpdir_(testing::kTempFolderVariable, path_text(scratch_.path())), config_(make_config().value()) {
    config_.updater.pubkey = key_.pubkey_text();
    config_.updater.endpoints = {server_.https_url("/feed.json")};
    // The hooks only write down their calls. No program is started and exit_process returns, so
    // the test goes on and can compare the order of the calls.
    hooks_ = {.stop_backend = [this] { calls_.push_back("stop_backend"); },
              .cleanup_before_exit = [this] { calls_.push_back("cleanup_before_exit"); },
              .open = [this](const std::string& program, const std::string& parameters) {
                calls_.push_back("open " + program + " " + parameters);
              },
              .exit_process = [this](int status) { calls_.push_back("exit " + std::to_string(status)); }};
  }

  // Publishes `package` with `signature` and returns the offer the check makes of it.
  UpdateOffer offer_for(const std::string& package, const std::string& signature) {
    testing::write_file(scratch_.path() / "package.bin", package);
    server_.set_routes({{"/feed.json",
                         {{"body", json{{"version", "1.0.0"},
                                        {"url", server_.https_url("/package.exe")},
                                        {"signature", signature}}
                                       .dump()}}},
                        {"/package.exe", {{"body_file", path_text(scratch_.path() / "package.bin")}}}});
    auto client = make_update_client(config_, this_platform(config_), make_installer(hooks_, install_settings(config_, {"--flag"})));
    // The check gives an error, no update or an offer. value() throws for the first two, which
    // fails the test at once.
    auto offer = client.value()->check(std::stop_token());
    return offer.value().value();
  }

  std::expected<void, std::string> install(const UpdateOffer& offer) {
    // A new client is made here, so nothing but the offer passes from the check to the
    // installation.
    auto client = make_update_client(config_, this_platform(config_), make_installer(hooks_, install_settings(config_, {"--flag"})));
    auto installed = client.value()->download_and_install(
        offer, [this](std::uint64_t chunk, std::optional<std::uint64_t>) { received_ += chunk; }, kEveryStep,
        std::stop_token());
    if (!installed) return std::unexpected(std::move(installed.error().text));
    return {};
  }

  std::vector<std::filesystem::path> attempt_dirs() const {
    std::vector<std::filesystem::path> dirs;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_.path())) {
      // The served package.bin lies in the same folder as a plain file; only the directories are
      // installation attempts.
      if (entry.is_directory()) dirs.push_back(entry.path());
    }
    return dirs;
  }

  FeedServer& server_;
  testing::MinisignKey key_;
  // Declared before tmpdir_, which needs its path. Members are destroyed in reverse order, so the
  // variable is restored before the folder is removed.
  TempDir scratch_;
  ScopedEnv tmpdir_;
  Config config_;
  SetupProgramParts hooks_;
  std::vector<std::string> calls_;
  std::uint64_t received_ = 0;
};

TEST_F(DownloadAndInstall, VerifiedPackageIsHandedToItsInstaller) {
  // The package begins with "MZ", as Windows executables do.
  const std::string package = "MZ" + std::string(700000, '\x90');
  auto result = install(offer_for(package, key_.sign(package, testing::bound_comment())));
  ASSERT_TRUE(result) << result.error();
  // Progress adds up to the whole package, here 2 + 700,000 bytes.
  EXPECT_EQ(received_, package.size());
  const auto dirs = attempt_dirs();
  // The folder stays after the hand-off, because the installer is started from it.
  ASSERT_EQ(dirs.size(), 1u);
  const auto installer = dirs[0] / "Tessaly-1.0.0-installer.exe";
  EXPECT_EQ(testing::read_file(installer), package);
  // The order is part of the contract: the backend is stopped and the cleanup done before the
  // installer opens, and the process exits last.
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop_backend", "cleanup_before_exit",
                                              "open " + path_text(installer) + " /P /R /UPDATE /ARGS --flag", "exit 0"}));
}

// How a package is installed is the installing client's own configuration, whichever client
// found the offer.
TEST_F(DownloadAndInstall, TheInstallingClientsOwnSettingsApply) {
  const std::string package = "MZ" + std::string(1000, '\x90');
  const UpdateOffer offer = offer_for(package, key_.sign(package, testing::bound_comment()));  // found with "--flag"
  // Changed after the offer was made, so settings carried along in the offer would show up in the
  // command line below.
  config_.updater.install_mode = InstallMode::Quiet;
  config_.updater.installer_args = {"/D=C:\\Tessaly"};
  auto client = make_update_client(config_, this_platform(config_), make_installer(hooks_, install_settings(config_, {"--other"})));
  ASSERT_TRUE(client);
  auto result = (*client)->download_and_install(offer, [](auto, auto) {}, kEveryStep, std::stop_token());
  ASSERT_TRUE(result) << result.error().text;
  const auto dirs = attempt_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  // The quiet mode gives "/S /R" where the default gives "/P /R". "--other" stands in place of the
  // "--flag" of the client that found the offer, and the configured installer arguments come last.
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "stop_backend", "cleanup_before_exit",
                        "open " + path_text(dirs[0] / "Tessaly-1.0.0-installer.exe") +
                            " /S /R /UPDATE /ARGS --other /D=C:\\Tessaly",
                        "exit 0"}));
}

TEST_F(DownloadAndInstall, TamperedPackageIsNeitherWrittenNorStarted) {
  const std::string package = "MZ" + std::string(5000, '\x90');
  std::string tampered = package;
  tampered[2500] = 'x';
  // The signature belongs to the original bytes and the feed serves the changed ones. One byte in
  // 5,002 differs and the length is the same, so only the signature can tell them apart.
  auto result = install(offer_for(tampered, key_.sign(package, testing::bound_comment())));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The signature verification failed");
  EXPECT_TRUE(calls_.empty());
  // A refused package leaves no installation folder behind.
  EXPECT_TRUE(attempt_dirs().empty());
}

TEST_F(DownloadAndInstall, FailedDownloadIsReportedWithItsText) {
  const std::string package = "MZ";
  UpdateOffer offer = offer_for(package, key_.sign(package, testing::bound_comment()));
  // The route is replaced after the check, so the offer is valid and only the package request
  // fails.
  server_.set_routes({{"/package.exe", {{"status", 404}}}});
  auto result = install(offer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "`Download request failed with status: 404 Not Found`");
  EXPECT_TRUE(calls_.empty());
}

// A package once signed for 0.0.9 with plain `minisign -S`, replayed by the feed as 99.0.0:
// the default build asks the signature to name the release, so it is not installed.
TEST_F(DownloadAndInstall, TheDefaultBuildRefusesAnOldPackageOfferedAsNewer) {
  // The test depends on this default, so it is asserted first; a program built with the option off
  // would otherwise fail further down for a less obvious reason.
  ASSERT_TRUE(make_config().value().updater.require_bound_signatures);
  const std::string old_package = "MZ" + std::string(4000, '\x09');
  testing::write_file(scratch_.path() / "package.bin", old_package);
  // The signature is valid for these bytes. What is missing is a version in its comment, so the
  // refusal cannot come from the comparison of bytes.
  server_.set_routes({{"/feed.json",
                       {{"body", json{{"version", "99.0.0"},
                                      {"url", server_.https_url("/package.exe")},
                                      {"signature", key_.sign(old_package, "timestamp:1600000000\tfile:tsy-desktop-0.0.9.exe")}}
                                     .dump()}}},
                      {"/package.exe", {{"body_file", path_text(scratch_.path() / "package.bin")}}}});
  auto client = make_update_client(config_, this_platform(config_), make_installer(hooks_, install_settings(config_, {}))).value();
  auto offer = client->check(std::stop_token());
  // The first condition means that the check succeeded, the second that it found an update; the
  // message tells which one failed.
  ASSERT_TRUE(offer && *offer) << (offer ? "no update" : offer.error().text);
  EXPECT_EQ((*offer)->version.to_string(), "99.0.0");
  auto result = client->download_and_install(**offer, [](auto, auto) {}, kEveryStep, std::stop_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ClientErrorKind::Signature);
  EXPECT_EQ(result.error().text, "the signature does not name the version" + kHowToSign);
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(attempt_dirs().empty());
}

// Signatures with trusted comments naming a version and a platform, checked against an offer
// for 1.0.0 under "linux-x86_64-deb"; a legacy signature (the minisign tool's, made when the
// tests were built, as make_signatures.sh names it) takes the file-mapping path.
TEST_F(DownloadAndInstall, SignatureMustNameTheOfferedRelease) {
  // Fixed values instead of this_platform(), so the expected key and messages are the same on each
  // system that runs the test.
  const PlatformValues deb{.target = "linux", .arch = "x86_64", .bundle_type = "deb"};
  // Without the requirement a comment may leave out the version and platform, but one that it does
  // name must still match: 0.0.9 against 1.0.0 is refused either way. With the requirement both
  // must be present. A leading "v" in the version is accepted, and the fields may be separated by
  // a tab or a blank.
  const struct {
    // Signed into the package when the test makes the signature itself. For a legacy case the
    // signature file has its own comment, and this text only labels the failure messages.
    std::string comment;
    bool required;
    std::optional<std::string> legacy;  // the tool's signature file
    std::optional<std::string> error;
  } cases[] = {
      {"timestamp:1700000000\tfile:package", false, std::nullopt, std::nullopt},
      {"version:1.0.0\tplatform:linux-x86_64-deb", false, std::nullopt, std::nullopt},
      {"version:v1.0.0 platform:linux-x86_64-deb file:package", true, std::nullopt, std::nullopt},
      {"version:1.0.0\tplatform:linux-x86_64-deb", true, "release.deb.legacy.minisig", std::nullopt},
      {"version:0.0.9\tplatform:linux-x86_64-deb", false, std::nullopt,
       "the signed version 0.0.9 does not match the offered version 1.0.0"},
      {"version:1.0.0 platform:linux-x86_64", false, "release.plain.legacy.minisig",
       "the signed platform linux-x86_64 does not match the offered platform linux-x86_64-deb"},
      {"timestamp:1700000000\tfile:package", true, std::nullopt, "the signature does not name the version" + kHowToSign},
      {"version:1.0.0", true, std::nullopt, "the signature does not name the platform" + kHowToSign},
  };
  const std::string package = testing::tool_made("release");
  // The tool's signatures fit only the exact bytes it signed, so a different package is noticed
  // here and not as a failed signature below.
  ASSERT_EQ(package, "MZ" + std::string(300000, '\x90'));
  testing::write_file(scratch_.path() / "package.bin", package);
  for (const auto& c : cases) {
    // The tool's signatures were made with its own key pair, so the public key must change
    // together with the signature.
    config_.updater.pubkey = c.legacy ? base64_encode(testing::tool_made("key.pub")) : key_.pubkey_text();
    const std::string signature = c.legacy ? base64_encode(testing::tool_made(*c.legacy)) : key_.sign(package, c.comment);
    // This feed lists its packages by platform, which gives the offer the key "linux-x86_64-deb"
    // that a signed platform is compared with.
    server_.set_routes({{"/feed.json",
                         {{"body", json{{"version", "1.0.0"},
                                        {"platforms",
                                         {{"linux-x86_64-deb",
                                           {{"url", server_.https_url("/package.exe")},
                                            {"signature", signature}}}}}}
                                       .dump()}}},
                        {"/package.exe", {{"body_file", path_text(scratch_.path() / "package.bin")}}}});
    config_.updater.require_bound_signatures = c.required;
    auto client = make_update_client(config_, deb, make_installer(hooks_, install_settings(config_, {}))).value();
    auto offer = client->check(std::stop_token());
    ASSERT_TRUE(offer && *offer) << c.comment;
    EXPECT_EQ((*offer)->platform_key, "linux-x86_64-deb");
    // The list is kept from case to case, and each case expects either its own four calls or none.
    calls_.clear();
    auto result = client->download_and_install(**offer, [](auto, auto) {}, kEveryStep, std::stop_token());
    if (!c.error) {
      EXPECT_TRUE(result) << c.comment << ": " << result.error().text;
      EXPECT_EQ(calls_.size(), 4u) << c.comment;
      // An accepted package leaves its folder behind; it is removed so that a later refusal can
      // expect to find none.
      for (const auto& dir : attempt_dirs()) std::filesystem::remove_all(dir);
      continue;
    }
    ASSERT_FALSE(result) << c.comment;
    // The kind is checked besides the text, because a failed download or installation would also
    // be an error here.
    EXPECT_EQ(result.error().kind, ClientErrorKind::Signature);
    EXPECT_EQ(result.error().text, *c.error);
    EXPECT_TRUE(calls_.empty()) << c.comment;
    EXPECT_TRUE(attempt_dirs().empty()) << c.comment;
  }
}

}  // namespace
}  // namespace tsy::update
