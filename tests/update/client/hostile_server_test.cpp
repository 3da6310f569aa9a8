// The update client against servers that stall, trickle, drop the connection or never
// answer: every wait is bounded, cancel ends a call at once, and nothing is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"
#include "update/client/client.h"
#include "update/client/download.h"
#include "util/path_text.h"

namespace tsy::update {
namespace {

using nlohmann::json;
using testing::FeedServer;
using testing::kEveryStep;
using testing::ScopedEnv;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

size_t entries_in(const std::filesystem::path& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// Waits for `condition` with a generous bound; false when it never held.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Bounds that a server which holds back ends quickly.
constexpr TransferBounds kShortBounds{.connect = std::chrono::seconds(20),
                                      .head = std::chrono::milliseconds(400),
                                      .stall = std::chrono::milliseconds(400),
                                      .feed_total = std::chrono::seconds(3)};

class HostileServer : public ::testing::Test {
 protected:
  HostileServer()
      : server_(FeedServer::shared()), tmpdir_(testing::kTempFolderVariable, path_text(scratch_.path())), config_(make_config().value()) {
    config_.version = "0.1.0";
    config_.updater.pubkey = key_.pubkey_text();
    config_.updater.endpoints = {server_.https_url("/feed.json")};
  }

  std::unique_ptr<FeedClient> client() {
    return make_update_client(config_, this_platform(config_), make_installer(hooks_, install_settings(config_, {})), bounds_).value();
  }

  // Publishes `package` signed with `comment`, with `route` for its download.
  UpdateOffer publish(const std::string& package, json route, const std::string& comment = testing::bound_comment()) {
    testing::write_file(scratch_.path() / "package.bin", package);
    route["body_file"] = path_text(scratch_.path() / "package.bin");
    server_.set_routes({{"/feed.json",
                         {{"body", json{{"version", "1.0.0"},
                                        {"url", server_.https_url("/package.exe")},
                                        {"signature", key_.sign(package, comment)}}
                                       .dump()}}},
                        {"/package.exe", route}});
    auto offer = client()->check(std::stop_token());
    EXPECT_TRUE(offer && *offer) << (offer ? "no update" : offer.error().text);
    return offer.value().value();
  }

  // The hand-off folders in TMPDIR (the package file lives in one during a download).
  size_t leftovers() const { return entries_in(scratch_.path()) - 1; }  // package.bin is the test's

  FeedServer& server_;
  testing::MinisignKey key_;
  TempDir scratch_;
  ScopedEnv tmpdir_;
  Config config_;
  // Ample for a server that answers, even on a loaded machine under Wine, whose TLS set-up
  // alone may take longer than a short bound; the tests of the bounds set short ones.
  TransferBounds bounds_{.connect = std::chrono::seconds(20),
                         .head = std::chrono::seconds(10),
                         .stall = std::chrono::seconds(10),
                         .feed_total = std::chrono::seconds(20)};
  std::vector<std::string> calls_;
  SetupProgramParts hooks_{.stop_backend = [this] { calls_.push_back("stop_backend"); },
                      .cleanup_before_exit = [this] { calls_.push_back("cleanup_before_exit"); },
                      .open = [this](const std::string& program, const std::string&) { calls_.push_back("open " + program); },
                      .exit_process = [this](int status) { calls_.push_back("exit " + std::to_string(status)); }};
};

TEST_F(HostileServer, CheckEndsWithinItsBounds) {
  const std::string feed = server_.https_url("/feed.json");
  const TransferBounds short_stall = kShortBounds;
  // The stall rule far above the trickle's pace, even on a loaded machine.
  const TransferBounds long_stall{.connect = std::chrono::seconds(20),
                                  .head = std::chrono::seconds(2),
                                  .stall = std::chrono::seconds(2),
                                  .feed_total = std::chrono::seconds(4)};
  const struct {
    std::string endpoint;
    json route;
    TransferBounds bounds;
    std::string error_start;
  } cases[] = {
      // Accepts the connection and never starts TLS: the head bound ends the set-up.
      {server_.silent_url("/feed.json"), json::object(), short_stall,
       "error sending request for url (" + server_.silent_url("/feed.json") +
           "): the response head did not arrive within 400 ms"},
      // Reads the request and never answers.
      {feed, {{"silent", true}}, short_stall,
       "error sending request for url (" + feed + "): the response head did not arrive within 400 ms"},
      // A byte every 200 ms never stalls, but the whole request has a bound.
      {feed, {{"body_size", 100000}, {"trickle_ms", 200}}, long_stall,
       "request or response body error for url (" + feed + "): Operation timed out after"},
  };
  for (const auto& c : cases) {
    config_.updater.endpoints = {c.endpoint};
    bounds_ = c.bounds;
    server_.set_routes({{"/feed.json", c.route}});
    const auto started = Clock::now();
    auto result = client()->check(std::stop_token());
    ASSERT_FALSE(result) << c.route.dump();
    EXPECT_EQ(result.error().kind, ClientErrorKind::Transfer);
    EXPECT_TRUE(result.error().text.starts_with(c.error_start)) << result.error().text;
    // Far above the bounds, far below "forever".
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(20)) << c.route.dump();
  }
}

// A head sent a line every 100 ms never stalls, and only its bound ends it, with a message
// that says so: for a check (whose whole request has a longer bound) and for a download.
TEST_F(HostileServer, AHeadThatTricklesInEndsAtTheHeadBound) {
  const json trickle{{"head_trickle_ms", 100}, {"head_lines", 150}};
  const std::string package = "MZ" + std::string(1000, 'h');
  // Published under the ample bounds: under Wine on a loaded machine the feed's TLS set-up
  // alone can take a second.
  UpdateOffer offer = publish(package, trickle);
  bounds_ = {.connect = std::chrono::seconds(20),
             .head = std::chrono::seconds(1),
             .stall = std::chrono::seconds(2),
             .feed_total = std::chrono::seconds(20)};
  const auto download = client()->download_and_install(offer, [](auto, auto) {}, kEveryStep, std::stop_token());
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error().kind, ClientErrorKind::Transfer);
  EXPECT_EQ(download.error().text,
            "error sending request for url (" + offer.download_url + "): the response head did not arrive within 1 s");
  EXPECT_EQ(leftovers(), 0u);

  json feed_route = trickle;
  feed_route["body"] = "{}";
  server_.set_routes({{"/feed.json", feed_route}});
  const auto check = client()->check(std::stop_token());
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().kind, ClientErrorKind::Transfer);
  EXPECT_EQ(check.error().text, "error sending request for url (" + server_.https_url("/feed.json") +
                                    "): the response head did not arrive within 1 s");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(HostileServer, DownloadStallsEndTheDownload) {
  const std::string package = "MZ" + std::string(100000, 'p');
  UpdateOffer offer = publish(package, {{"pause_after", 1000}, {"pause_ms", 20000}});
  bounds_.stall = kShortBounds.stall;
  auto result = client()->download_and_install(offer, [](auto, auto) {}, kEveryStep, std::stop_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ClientErrorKind::Transfer);
  EXPECT_EQ(result.error().text,
            "request or response body error for url (" + offer.download_url + "): nothing arrived for 400 ms");
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(leftovers(), 0u);
}

// A body that trickles in never stalls; the speed floor ends it, while one that comes at
// speed arrives whole under the same floor.
TEST_F(HostileServer, ADownloadBelowTheSpeedFloorEnds) {
  bounds_.floor_rate = 1024;
  bounds_.floor_window = std::chrono::seconds(1);
  const std::string package = "MZ" + std::string(100000, 'f');
  UpdateOffer offer = publish(package, {{"trickle_ms", 20}});  // about 50 bytes/s
  std::uint64_t received = 0;
  auto result = client()->download_and_install(
      offer, [&](std::uint64_t chunk, std::optional<std::uint64_t>) { received += chunk; }, kEveryStep, std::stop_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ClientErrorKind::Transfer);
  EXPECT_EQ(result.error().text, "request or response body error for url (" + offer.download_url +
                                     "): the body arrived slower than 1024 bytes/s for 1 s");
  EXPECT_GT(received, 0u) << "bytes kept arriving: no stall";
  EXPECT_LT(received, package.size());
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(leftovers(), 0u);

  offer = publish(package, json::object());
  result = client()->download_and_install(offer, [](auto, auto) {}, kEveryStep, std::stop_token());
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_EQ(calls_.size(), 4u);
}

TEST_F(HostileServer, CancelEndsAStalledDownloadAtOnceAndLeavesNothing) {
  bounds_.stall = std::chrono::seconds(60);
  const std::string package = "MZ" + std::string(100000, 'p');
  UpdateOffer offer = publish(package, {{"pause_after", 1000}, {"pause_ms", 60000}});
  std::atomic<std::uint64_t> received = 0;
  std::stop_source stop;
  std::expected<void, ClientError> result;
  std::thread([] {}).join();  // a sanitizer starts a helper thread with the first one
  const size_t threads = testing::thread_count();
  std::thread download([&] {
    result = client()->download_and_install(
        offer, [&](std::uint64_t chunk, std::optional<std::uint64_t>) { received += chunk; }, kEveryStep, stop.get_token());
  });
  ASSERT_TRUE(eventually([&] { return received.load() == 1000; }));
  ASSERT_EQ(leftovers(), 1u) << "the partial package is on disk";
  const auto stopped = Clock::now();
  stop.request_stop();
  download.join();
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(5)) << "the stall bound is 60 s";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ClientErrorKind::Cancelled);
  EXPECT_EQ(result.error().text, "the download was cancelled");
  EXPECT_EQ(leftovers(), 0u);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(testing::thread_count(), threads) << "the hashing thread is gone";
}

TEST_F(HostileServer, CancelEndsAWaitingCheck) {
  bounds_ = {.connect = std::chrono::seconds(60),
             .head = std::chrono::seconds(60),
             .stall = std::chrono::seconds(60),
             .feed_total = std::chrono::seconds(60)};
  server_.set_routes({{"/feed.json", {{"silent", true}}}});
  std::stop_source stop;
  std::expected<std::optional<UpdateOffer>, ClientError> result;
  std::thread check([&] { result = client()->check(stop.get_token()); });
  ASSERT_TRUE(eventually([&] { return !server_.requests().empty(); }));
  stop.request_stop();
  check.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ClientErrorKind::Cancelled);
  EXPECT_EQ(result.error().text, "the check was cancelled");
}

TEST_F(HostileServer, FailedChecksLeaveNoThreadOrSocketBehind) {
  bounds_ = kShortBounds;
  config_.updater.endpoints = {server_.localhost_url("/feed.json")};  // a name: the resolver runs
  server_.set_routes({{"/feed.json", {{"silent", true}}}});
  ASSERT_FALSE(client()->check(std::stop_token()));  // libraries set up once
  const size_t threads = testing::thread_count(), handles = testing::open_handle_count();
  for (int i = 0; i < 20; ++i) {
    config_.updater.endpoints = {i % 2 == 0 ? server_.localhost_url("/feed.json") : server_.silent_url("/feed.json")};
    ASSERT_FALSE(client()->check(std::stop_token()));
  }
  EXPECT_EQ(testing::thread_count(), threads);
  EXPECT_EQ(testing::open_handle_count(), handles);
}

TEST_F(HostileServer, DroppedDownloadResumesOnceWithItsValidator) {
  const std::string package = "MZ" + std::string(1 << 20, 'r');
  const size_t cut = package.size() * 2 / 5;
  UpdateOffer offer = publish(package, {{"etag", "\"v1\""}, {"cut_once_after", cut}});
  std::uint64_t received = 0;
  auto result = client()->download_and_install(
      offer, [&](std::uint64_t chunk, std::optional<std::uint64_t>) { received += chunk; }, kEveryStep, std::stop_token());
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(received, package.size());

  std::vector<json> downloads;
  for (const auto& request : server_.requests()) {
    if (request["target"] == "/package.exe") downloads.push_back(request);
  }
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_FALSE(downloads[0]["headers"].contains("range"));
  EXPECT_EQ(downloads[1]["headers"]["range"], "bytes=" + std::to_string(cut) + "-");
  EXPECT_EQ(downloads[1]["headers"]["if-range"], "\"v1\"");
  ASSERT_EQ(calls_.size(), 4u);
  EXPECT_EQ(testing::read_file(calls_[2].substr(5)), package);
}

TEST_F(HostileServer, AResumeAnsweredInFullStartsOver) {
  const std::string package = "MZ" + std::string(1 << 20, 's');
  // The validator is sent, but the server ignores Range.
  UpdateOffer offer = publish(package, {{"headers", {{"ETag", "\"v1\""}}}, {"cut_once_after", 300000}});
  auto result = client()->download_and_install(offer, [](auto, auto) {}, kEveryStep, std::stop_token());
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_EQ(calls_.size(), 4u);
  EXPECT_EQ(testing::read_file(calls_[2].substr(5)), package);
}

TEST_F(HostileServer, DroppedDownloadWithoutValidatorOrPastThreeResumesFails) {
  const std::string package = "MZ" + std::string(1 << 20, 'q');
  for (const json& route : {json{{"cut_after", 40000}}, json{{"etag", "\"v1\""}, {"cut_after", 40000}}}) {
    UpdateOffer offer = publish(package, route);
    auto result = client()->download_and_install(offer, [](auto, auto) {}, kEveryStep, std::stop_token());
    ASSERT_FALSE(result) << route.dump();
    EXPECT_TRUE(result.error().text.starts_with("request or response body error for url (" + offer.download_url + "): "))
        << result.error().text;
    size_t downloads = 0;
    for (const auto& request : server_.requests()) downloads += request["target"] == "/package.exe";
    EXPECT_EQ(downloads, route.contains("etag") ? 1u + kMaxResumes : 1u) << route.dump();
    EXPECT_EQ(leftovers(), 0u);
  }
}

}  // namespace
}  // namespace tsy::update
