// The updater with the real update client against a local HTTPS feed: a manual check finds
// a signed release, the install task downloads it with throttled progress, verifies it and
// hands it to its installer; a tampered package ends in the failed state.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "update/client/client.h"
#include "update/update.h"
#include "update/update_window.h"
#include "update_test_support.h"

namespace tsy::update {
namespace {

using tsy::testing::FeedServer;

class RealClient : public ::testing::Test {
 protected:
  RealClient() : server(FeedServer::shared()), tmpdir("TMPDIR", scratch.path().string()) {
    config.version = "0.1.0";
    config.updater.pubkey = key.pubkey_text();
    config.updater.endpoints = {server.https_url("/feed.json")};
  }

  // The hand-off's steps are recorded instead of ending the test.
  UpdateClientFactory make_client() {
    HandOffHooks hooks{.stop_backend = [this] { calls.push_back("stop_backend"); },
                       .cleanup_before_exit = [this] { calls.push_back("cleanup_before_exit"); },
                       .open = [this](const std::string& program, const std::string&) { calls.push_back("open " + program); },
                       .exit_process = [this](int status) { calls.push_back("exit " + std::to_string(status)); }};
    return [this, hooks] {
      // The main loop gets its turn while a task starts asking the network, as it would
      // on a thread of its own: a manual check's window is open before the feed answers.
      shell.run_until_idle();
      return make_update_client(config, this_platform(config), {}, hooks);
    };
  }

  // Publishes version 1.0.0 with `package` and the signature of `signed_bytes`.
  void publish(const std::string& package, const std::string& signed_bytes) {
    tsy::testing::write_file(scratch.path() / "package.bin", package);
    server.set_routes(
        {{"/feed.json",
          {{"body", nlohmann::json{{"version", "1.0.0"},
                                   {"notes", "Faster start"},
                                   {"url", server.https_url("/package.exe")},
                                   {"signature", key.sign(signed_bytes)}}
                        .dump()}}},
         {"/package.exe", {{"body_file", (scratch.path() / "package.bin").string()}}}});
  }

  // The tasks run on the test's thread, which also plays the main loop.
  void check_then_install() {
    EXPECT_EQ(handle_command(updater, {"update", "update_check"}), "null");
    shell.run_until_idle();
    ASSERT_EQ(to_json(updater.snapshot()), R"({"phase":"available","version":"1.0.0","notes":"Faster start"})");
    EXPECT_EQ(handle_command(updater, {"update", "update_install"}), "null");
    shell.run_until_idle();
  }

  std::vector<std::string> emitted() const {
    std::vector<std::string> states;
    for (const auto& e : shell.emitted()) {
      EXPECT_EQ(e.label, "update");
      EXPECT_EQ(e.event, "update:state");
      states.push_back(e.json);
    }
    return states;
  }

  FeedServer& server;
  tsy::testing::MinisignKey key;
  tsy::testing::TempDir scratch;
  tsy::testing::ScopedEnv tmpdir;
  Config config = make_config().value();
  std::vector<std::string> calls;
  tsy::testing::LogCapture log;
  tsy::testing::RecordingShell shell;
  UpdateWindow window{shell, log};
  Updater updater{scratch.path() / "update.json",
                  {.shell = shell, .log = log, .ui = window, .make_client = make_client(), .stop_backend = {}}};
};

TEST_F(RealClient, FoundReleaseIsDownloadedVerifiedAndHandedOver) {
  const std::string package = "MZ" + std::string(700'000, '\x90');
  publish(package, package);
  check_then_install();

  auto states = emitted();
  ASSERT_EQ(states.size(), 5u);
  EXPECT_EQ(states[0], R"({"phase":"checking"})");
  EXPECT_EQ(states[1], R"({"phase":"available","version":"1.0.0","notes":"Faster start"})");
  EXPECT_EQ(states[2], R"({"phase":"downloading","version":"1.0.0","downloaded":0,"total":null})");
  // One Progress: 700 002 bytes hold one 512 KiB step; the rest is never reported.
  auto progress = nlohmann::json::parse(states[3]);
  EXPECT_EQ(progress["phase"], "downloading");
  EXPECT_GE(progress["downloaded"].get<std::uint64_t>(), 524'288u);
  EXPECT_LT(progress["downloaded"].get<std::uint64_t>(), 700'002u);
  EXPECT_EQ(progress["total"], 700'002);
  EXPECT_EQ(states[4], R"({"phase":"installed","version":"1.0.0"})");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "stop_backend");
  EXPECT_EQ(calls[3], "exit 0");
  auto records = log.records();
  EXPECT_EQ(records.front(), (testing::LogRecord{"update", "window", "opened"}));
  EXPECT_EQ(records.back(), (testing::LogRecord{"update", "install", "bundle replaced, awaiting restart"}));
}

TEST_F(RealClient, TamperedPackageEndsInFailedWithTheVerifierText) {
  const std::string package = "MZ" + std::string(5000, '\x90');
  std::string tampered = package;
  tampered[2500] = 'x';
  publish(tampered, package);
  check_then_install();
  EXPECT_EQ(to_json(updater.snapshot()), R"({"phase":"failed","reason":"The signature verification failed"})");
  EXPECT_EQ(log.records().back(), (testing::LogRecord{"update", "install", "failed: The signature verification failed"}));
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace tsy::update
