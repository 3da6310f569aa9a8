// The updater with the real update client against a local HTTPS feed: a manual check finds
// a signed release, the install task downloads it with throttled progress, verifies it and
// hands it to its installer; a tampered package ends in the failed state; a stalled download
// is cancelled by the page's command or by closing the window.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "fixture.h"
#include "missing_module.h"
#include "update/client/client.h"
#include "update/client_module.h"
#include "update/install.h"
#include "update/rollout.h"
#include "update/commands.h"
#include "update/update_window.h"
#include "update_test_support.h"
#include "util/path_text.h"

namespace tsy::update {
namespace {

using tsy::testing::FeedServer;

class RealClient : public ::testing::Test {
 protected:
  RealClient() : server(FeedServer::shared()), tmpdir(tsy::testing::kTempFolderVariable, path_text(scratch.path())) {
    config.version = "0.1.0";
    config.updater.pubkey = key.pubkey_text();
    config.updater.endpoints = {server.https_url("/feed.json")};
  }

  // The hand-off's steps are recorded instead of ending the test.
  UpdateClientFactory make_client() {
    SetupProgramParts hooks{.stop_backend = [this] { calls.push_back("stop_backend"); },
                       .cleanup_before_exit = [this] { calls.push_back("cleanup_before_exit"); },
                       .open = [this](const std::string& program, const std::string&) { calls.push_back("open " + program); },
                       .exit_process = [this](int status) { calls.push_back("exit " + std::to_string(status)); }};
    return [this, hooks, from_module = module_client_factory(path_from_text(TSY_UPDATE_CLIENT_MODULE), config, {}, hooks)]()
               -> std::expected<std::unique_ptr<UpdateClient>, std::string> {
      // The main loop gets its turn while a task starts asking the network, as it would
      // on a thread of its own: a manual check's window is open before the feed answers.
      if (tasks_on_test_thread) shell.run_until_idle();
      if (through_module) return from_module();
      return make_update_client(config, this_platform(config), make_installer(hooks, install_settings(config, {})));
    };
  }

  // Publishes version 1.0.0 with `package` and the signature of `signed_bytes`.
  // `download` adds to the package's route (see feed_server.js).
  // `feed_fields` are added to the feed's manifest.
  void publish(const std::string& package, const std::string& signed_bytes,
               const nlohmann::json& download = nlohmann::json::object(),
               const nlohmann::json& feed_fields = nlohmann::json::object()) {
    tsy::testing::write_file(scratch.path() / "package.bin", package);
    nlohmann::json route = download;
    route["body_file"] = path_text(scratch.path() / "package.bin");
    nlohmann::json feed{{"version", "1.0.0"},
                        {"notes", "Faster start"},
                        {"url", server.https_url("/package.exe")},
                        {"signature", key.sign(signed_bytes, tsy::testing::bound_comment())}};
    feed.update(feed_fields);
    server.set_routes({{"/feed.json", {{"body", feed.dump()}}}, {"/package.exe", route}});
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
  // The hand-off folders in the temporary folder.
  std::vector<std::string> updater_folders() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
      const std::string name = path_text(entry.path().filename());
      if (name.find("-updater-") != std::string::npos) found.push_back(name);
    }
    return found;
  }

  bool tasks_on_test_thread = true;
  bool through_module = false;  // clients from the module the program loads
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
  ASSERT_EQ(states.size(), 7u);
  EXPECT_EQ(states[0], R"({"phase":"checking"})");
  EXPECT_EQ(states[1], R"({"phase":"available","version":"1.0.0","notes":"Faster start"})");
  EXPECT_EQ(states[2], R"({"phase":"downloading","version":"1.0.0","downloaded":0,"total":null})");
  // One Progress: 700 002 bytes hold one 512 KiB step; the rest is never reported.
  auto progress = nlohmann::json::parse(states[3]);
  EXPECT_EQ(progress["phase"], "downloading");
  EXPECT_GE(progress["downloaded"].get<std::uint64_t>(), 524'288u);
  EXPECT_LT(progress["downloaded"].get<std::uint64_t>(), 700'002u);
  EXPECT_EQ(progress["total"], 700'002);
  // A plain installer: its signature checked, then handed over, with nothing to unpack.
  EXPECT_EQ(states[4], R"({"phase":"verifying","version":"1.0.0"})");
  EXPECT_EQ(states[5], R"({"phase":"installing","version":"1.0.0"})");
  EXPECT_EQ(states[6], R"({"phase":"installed","version":"1.0.0"})");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "stop_backend");
  EXPECT_EQ(calls[3], "exit 0");
  auto records = log.records();
  EXPECT_EQ(records.front(), (testing::LogRecord{"update", "window", "opened"}));
  EXPECT_EQ(records.back(), (testing::LogRecord{"update", "install", "bundle replaced, awaiting restart"}));
}

// What the program does: the client comes from the module, loaded by the first check.
// A release offered to 20% of installations, to one whose number is outside the share: the
// background check holds it back without a window, a manual check offers it.
TEST_F(RealClient, ARolloutHoldsBackABackgroundCheckButNotAManualOne) {
  through_module = true;
  tsy::testing::write_file(rollout_path(updater.prefs_path()), format_rollout(7345));
  const std::string package = "MZ package";
  publish(package, package, nlohmann::json::object(), {{"rollout", 20}});

  updater.check(false);
  shell.run_until_idle();
  EXPECT_EQ(log.records(), (std::vector<testing::LogRecord>{
                               {"update", "check", "held back: 1.0.0 is offered to 20% of installations"},
                               {"update", "save-prefs", "ok"}}));
  EXPECT_EQ(to_json(updater.snapshot()), R"({"phase":"upToDate"})");
  EXPECT_TRUE(shell.created().empty());
  EXPECT_TRUE(load_prefs(log, updater.prefs_path()).last_check_at.has_value());
  const auto asked = server.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["target"], "/feed.json");
  EXPECT_EQ(asked[0]["headers"].dump().find("7345"), std::string::npos);  // the number stays here

  ASSERT_TRUE(updater.transition(events::Dismiss{}));
  EXPECT_EQ(handle_command(updater, {"update", "update_check"}), "null");
  shell.run_until_idle();
  EXPECT_EQ(to_json(updater.snapshot()), R"({"phase":"available","version":"1.0.0","notes":"Faster start"})");
  ASSERT_EQ(shell.created().size(), 1u);
  EXPECT_EQ(shell.created()[0].label, "update");
  auto records = log.records();
  EXPECT_NE(std::find(records.begin(), records.end(), testing::LogRecord{"update", "check", "found 1.0.0"}),
            records.end());
  EXPECT_EQ(tsy::testing::read_file(rollout_path(updater.prefs_path())), format_rollout(7345));
}

TEST_F(RealClient, TheModuleLoadedOnFirstUseBuildsTheSameClient) {
  const auto module_loaded = [] { return tsy::testing::module_loaded(TSY_CLIENT_MODULE_FILE); };
  ASSERT_FALSE(module_loaded());
  through_module = true;
  const std::string package = "MZ" + std::string(5000, '\x90');
  publish(package, package);
  check_then_install();
  EXPECT_TRUE(module_loaded());
  EXPECT_EQ(to_json(updater.snapshot()), R"({"phase":"installed","version":"1.0.0"})");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "stop_backend");
  EXPECT_EQ(calls[3], "exit 0");
}

TEST(ClientModule, AModuleThatCannotBeLoadedFailsEveryClient) {
  const Config config = make_config().value();
  const auto make_client = module_client_factory(kMissingModule, config, {}, {});
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(make_client().error(), "the update client cannot be loaded: " + kMissingModuleError);
  }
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

// Waits for `condition` with a generous bound; false when it never held.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(RealClient, AStalledDownloadIsCancelledByTheCommandOrByClosingTheWindow) {
  const struct {
    const char* name;
    std::function<void()> cancel;
  } cases[] = {
      {"update_cancel", [this] { EXPECT_EQ(handle_command(updater, {"update", "update_cancel"}), "null"); }},
      {"closing the window", [this] { shell.request_close("update"); }},
  };
  // The package pauses after its first bytes for longer than the stall rule (30 s), which
  // would end the download as a failure: only the cancel ends it as a cancel.
  const std::string package = "MZ" + std::string(2'000'000, '\x90');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(package, package, {{"pause_after", 1000}, {"pause_ms", 60'000}});
    EXPECT_EQ(handle_command(updater, {"update", "update_check"}), "null");
    shell.run_until_idle();
    ASSERT_EQ(phase_of(updater.snapshot()), UpdatePhase::Available);
    ASSERT_EQ(shell.windows(), std::vector<std::string>{"update"});

    // The install task on a thread of its own; this thread plays the main loop.
    tasks_on_test_thread = false;
    testing::Flag finished;
    shell.spawn([&] {
      updater.install();
      finished.set();
    });
    shell.start_tasks_on_threads();
    ASSERT_TRUE(eventually([&] { return updater_folders().size() == 1; })) << "the download never started";
    const auto start = log.records().size();
    c.cancel();
    ASSERT_TRUE(finished.wait());
    shell.run_until_idle();
    tasks_on_test_thread = true;

    EXPECT_EQ(log.records().at(start), (testing::LogRecord{"update", "install", "cancelled"}));
    EXPECT_EQ(to_json(updater.snapshot()), R"({"phase":"idle"})");
    EXPECT_EQ(emitted().back(), R"({"phase":"idle"})");
    EXPECT_TRUE(shell.windows().empty());
    EXPECT_EQ(updater_folders(), std::vector<std::string>{}) << "nothing of the download is left";
    EXPECT_TRUE(calls.empty());

    // The next manual check works as ever.
    EXPECT_EQ(handle_command(updater, {"update", "update_check"}), "null");
    shell.run_until_idle();
    EXPECT_EQ(to_json(updater.snapshot()), R"({"phase":"available","version":"1.0.0","notes":"Faster start"})");
    ASSERT_TRUE(updater.transition(events::Dismiss{}));
    shell.request_close("update");
    shell.run_until_idle();
  }
}

// A feed that never answers: closing the window stops the check; a new check sends its
// request only once the stopped one has ended, and finds the release.
TEST_F(RealClient, ClosingTheWindowStopsAStalledCheckAndTheNextOneAsksAlone) {
  server.set_routes({{"/feed.json", {{"silent", true}}}});
  tasks_on_test_thread = false;  // both checks on threads of their own; this thread plays the main loop
  testing::Flag first_ended, second_ended;
  shell.spawn([&] {
    updater.check(true);
    first_ended.set();
  });
  shell.start_tasks_on_threads();
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; })) << "the check never asked";
  shell.run_until_idle();
  ASSERT_EQ(shell.windows(), std::vector<std::string>{"update"});
  shell.request_close("update");
  shell.run_until_idle();
  EXPECT_TRUE(shell.windows().empty());

  const std::string package = "MZ" + std::string(5000, '\x90');
  publish(package, package);
  shell.spawn([&] {
    updater.check(true);
    second_ended.set();
  });
  shell.start_tasks_on_threads();
  ASSERT_TRUE(first_ended.wait());
  ASSERT_TRUE(second_ended.wait());
  shell.run_until_idle();

  EXPECT_EQ(to_json(updater.snapshot()), R"({"phase":"available","version":"1.0.0","notes":"Faster start"})");
  std::vector<testing::LogRecord> checks;
  for (const auto& record : log.records()) {
    if (record.what == "check") checks.push_back(record);
  }
  EXPECT_EQ(checks, (std::vector<testing::LogRecord>{{"update", "check", "failed: the check was cancelled"},
                                                     {"update", "check", "found 1.0.0"}}))
      << "the stopped check ends before the next one answers";
  for (const auto& state : emitted()) EXPECT_EQ(state.find("failed"), std::string::npos) << state;
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace tsy::update
