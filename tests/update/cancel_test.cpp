// Cancelling a download: from the page's Cancel button, by closing the update window, and
// by the program's end; refused outside a download.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "update/install.h"
#include "update/commands.h"
#include "update_test_support.h"

namespace tsy::update {
namespace {

using testing::LogRecord;
using testing::offer;
using testing::UpdaterFixture;

class Cancel : public UpdaterFixture {
 protected:
  // Available with the window open and an offer pending, as a manual check leaves it, and
  // a download that stalls after its first progress step.
  void make_available() {
    answer(offer("2.0.0"));
    updater.check(true);
    shell.run_until_idle();
    ASSERT_EQ(phase_of(updater.snapshot()), UpdatePhase::Available);
    std::lock_guard lock(script->mutex);
    script->chunks = {kProgressStep};
    script->total = 4 * kProgressStep;
    script->download_stalls = true;
  }

  // Starts the install task and waits until its download has reported progress, so that
  // the client is inside its stall when the test goes on.
  std::shared_ptr<testing::Flag> start_stalled_download() {
    auto finished = start_on_thread([this] { updater.install(); });
    const std::string stalled = R"({"phase":"downloading","version":"2.0.0","downloaded":524288,"total":2097152})";
    const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    while (state_json() != stalled && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(state_json(), stalled);
    return finished;
  }
};

TEST_F(Cancel, AStalledDownloadEndsInIdleWithTheWindowClosed) {
  const struct {
    const char* name;
    std::function<void(testing::UpdaterRig&)> cancel;
  } cases[] = {
      {"the Cancel button",
       [](testing::UpdaterRig& rig) { EXPECT_EQ(handle_command(rig.updater, {"update", "update_cancel"}), "null"); }},
      {"closing the window", [](testing::UpdaterRig& rig) { rig.shell.request_close("update"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_available();
    ASSERT_EQ(shell.windows(), std::vector<std::string>{"update"});
    auto finished = start_stalled_download();
    const auto start = log.records().size();
    c.cancel(*this);
    ASSERT_TRUE(finished->wait());
    shell.run_until_idle();
    EXPECT_EQ(records_from(start), (std::vector<LogRecord>{{"update", "install", "cancelled"}}));
    EXPECT_EQ(state_json(), R"({"phase":"idle"})");
    EXPECT_EQ(emitted_states().back(), R"({"phase":"idle"})");
    EXPECT_TRUE(shell.windows().empty());
  }
  // Each round began with a manual check: a cancel leaves the updater ready for the next one.
  EXPECT_EQ(script->installed_versions, (std::vector<std::string>{"2.0.0", "2.0.0"}));
}

TEST_F(Cancel, TheNextDownloadIsNotCancelledByAnEarlierRequest) {
  make_available();
  auto first = start_stalled_download();
  EXPECT_EQ(handle_command(updater, {"update", "update_cancel"}), "null");
  ASSERT_TRUE(first->wait());
  shell.run_until_idle();

  make_available();
  {
    std::lock_guard lock(script->mutex);
    script->download_stalls = false;
  }
  updater.install();
  shell.run_until_idle();
  EXPECT_EQ(state_json(), R"({"phase":"installed","version":"2.0.0"})");
}

class CancelRefused : public Cancel, public ::testing::WithParamInterface<UpdatePhase> {};

TEST_P(CancelRefused, OnlyRecordsTheRefusal) {
  drive_to(GetParam());
  shell.run_until_idle();
  const std::string state = state_json();
  const auto emitted = shell.emitted().size();
  EXPECT_EQ(handle_command(updater, {"update", "update_cancel"}), "null");
  shell.run_until_idle();
  const std::string refusal = "illegal transition: " + debug_form(updater.snapshot()) + " received Cancel";
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "cancel", "rejected: " + refusal}}));
  EXPECT_EQ(state_json(), state);
  EXPECT_EQ(shell.emitted().size(), emitted);
}

INSTANTIATE_TEST_SUITE_P(EveryPhaseButDownloadingVerifyingAndUnpacking, CancelRefused,
                         ::testing::Values(UpdatePhase::Idle, UpdatePhase::Checking, UpdatePhase::UpToDate,
                                           UpdatePhase::Available, UpdatePhase::Installing, UpdatePhase::Cancelling,
                                           UpdatePhase::Installed, UpdatePhase::Failed),
                         testing::PhaseName());

TEST_F(Cancel, StoppingTheTasksEndsTheDownloadAndEveryLaterOne) {
  make_available();
  auto finished = start_stalled_download();
  updater.stop_tasks();
  ASSERT_TRUE(finished->wait());
  shell.run_until_idle();
  EXPECT_EQ(log.records().back(), (LogRecord{"update", "install", "cancelled"}));
  EXPECT_EQ(state_json(), R"({"phase":"idle"})");

  // A download begun afterwards is stopped before its first byte; a check gets a stopped token.
  const auto check_stop = updater.start_check();
  ASSERT_TRUE(check_stop);
  EXPECT_TRUE(check_stop->stop_requested());
  ASSERT_TRUE(updater.transition(events::Dismiss{}));
  make_available();
  updater.install();
  shell.run_until_idle();
  EXPECT_EQ(log.records().back(), (LogRecord{"update", "install", "cancelled"}));
  EXPECT_EQ(state_json(), R"({"phase":"idle"})");
}

}  // namespace
}  // namespace tsy::update
