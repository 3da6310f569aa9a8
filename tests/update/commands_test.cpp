// The update page's commands and the update window's behaviour.
#include <gtest/gtest.h>

#include "update/update.h"
#include "update/update_window.h"
#include "update_test_support.h"

namespace tsy::update {
namespace {

using testing::LogRecord;
using testing::offer;
using testing::UpdaterFixture;

class Commands : public UpdaterFixture {
 protected:
  std::string call(const std::string& command) { return handle_command(app, {"update", command}); }
  // Reaches Available through a real manual check, so the window is open and an offer pending.
  void offer_version(const std::string& version) {
    {
      std::lock_guard lock(script->mutex);
      script->answers.push_back(offer(version, "notes"));
    }
    check(app, true);
    ASSERT_EQ(phase_of(updater->snapshot()), UpdatePhase::Available);
  }
};

TEST_F(Commands, StateBeforeAnyCheckIsIdle) { EXPECT_EQ(call("update_state"), R"({"phase":"idle"})"); }

TEST_F(Commands, StateAnswersTheSnapshot) {
  drive_to(UpdatePhase::Downloading);
  EXPECT_EQ(call("update_state"), R"({"phase":"downloading","version":"2.0.0","downloaded":0,"total":null})");
}

TEST_F(Commands, UnknownCommandsAndOtherWindowsGetNull) {
  drive_to(UpdatePhase::Available);
  const auto emitted = shell->emitted().size();
  EXPECT_EQ(call("update_nothing"), "null");
  for (const char* command : {"update_state", "update_dismiss", "update_skip", "update_check", "update_install"}) {
    EXPECT_EQ(handle_command(app, {"main", command}), "null");
  }
  shell->wait_for_tasks();
  EXPECT_EQ(shell->emitted().size(), emitted);
  EXPECT_EQ(phase_of(updater->snapshot()), UpdatePhase::Available);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(Commands, CheckRunsAManualCheckAsATask) {
  EXPECT_EQ(call("update_check"), "null");
  shell->wait_for_tasks();
  EXPECT_EQ(script->checks, 1);
  EXPECT_EQ(shell->windows(), std::vector<std::string>{"update"});
  EXPECT_EQ(state_json(), R"({"phase":"upToDate"})");
}

TEST_F(Commands, SkipInAvailableRecordsTheVersionAndKeepsTheCheckTime) {
  offer_version("2.0.0");
  const auto last_check = load_prefs(prefs_path()).last_check_at;
  ASSERT_TRUE(last_check.has_value());
  testing::LogTap tap;
  EXPECT_EQ(call("update_skip"), "null");
  EXPECT_EQ(tap.records(), (std::vector<LogRecord>{{"update", "skip", "2.0.0"}, {"update", "save-prefs", "ok"}}));
  EXPECT_EQ(load_prefs(prefs_path()), (Prefs{last_check, "2.0.0"}));
  EXPECT_TRUE(shell->windows().empty());
  EXPECT_EQ(state_json(), R"({"phase":"idle"})");
  // A later completed check renews the time and keeps the skipped version.
  check(app, true);
  EXPECT_EQ(load_prefs(prefs_path()).skipped_version, "2.0.0");
}

TEST_F(Commands, SkipInFailedOnlyDismissesAndCloses) {
  {
    std::lock_guard lock(script->mutex);
    script->answers.push_back(std::unexpected(std::string("boom")));
  }
  check(app, true);
  ASSERT_EQ(shell->windows(), std::vector<std::string>{"update"});
  testing::LogTap tap;
  EXPECT_EQ(call("update_skip"), "null");
  EXPECT_TRUE(tap.records().empty());
  EXPECT_FALSE(std::filesystem::exists(prefs_path()));
  EXPECT_TRUE(shell->windows().empty());
  EXPECT_EQ(state_json(), R"({"phase":"idle"})");
}

TEST_F(Commands, DismissReturnsToIdleAndClosesTheWindow) {
  offer_version("2.0.0");
  EXPECT_EQ(call("update_dismiss"), "null");
  EXPECT_TRUE(shell->windows().empty());
  EXPECT_EQ(state_json(), R"({"phase":"idle"})");
  EXPECT_EQ(emitted_states().back(), R"({"phase":"idle"})");
  // The offer stays pending after the window is gone.
  EXPECT_TRUE(updater->take_offer().has_value());
}

TEST_F(Commands, DismissWhileDownloadingChangesNothing) {
  offer_version("2.0.0");
  ASSERT_TRUE(updater->transition(app, events::Install{}));
  const auto emitted = shell->emitted().size();
  testing::LogTap tap;
  EXPECT_EQ(call("update_dismiss"), "null");
  EXPECT_EQ(shell->windows(), std::vector<std::string>{"update"});
  EXPECT_EQ(phase_of(updater->snapshot()), UpdatePhase::Downloading);
  EXPECT_EQ(shell->emitted().size(), emitted);
  EXPECT_TRUE(tap.records().empty());
}

class InstallRefused : public Commands, public ::testing::WithParamInterface<UpdatePhase> {};

TEST_P(InstallRefused, OnlyRecordsTheRefusal) {
  drive_to(GetParam());
  const std::string state = state_json();
  const auto emitted = shell->emitted().size();
  testing::LogTap tap;
  EXPECT_EQ(call("update_install"), "null");
  shell->wait_for_tasks();
  auto records = tap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].what, "install");
  EXPECT_EQ(records[0].result, "rejected: illegal transition: " + debug_form(updater->snapshot()) + " received Install");
  EXPECT_EQ(state_json(), state);
  EXPECT_EQ(shell->emitted().size(), emitted);
  EXPECT_TRUE(script->installed_versions.empty());
}

INSTANTIATE_TEST_SUITE_P(EveryPhaseButAvailable, InstallRefused,
                         ::testing::Values(UpdatePhase::Idle, UpdatePhase::Checking, UpdatePhase::UpToDate,
                                           UpdatePhase::Downloading, UpdatePhase::Installed, UpdatePhase::Failed),
                         testing::PhaseName());

TEST_F(Commands, RestartRecordsStopsTheBackendThenRelaunches) {
  std::vector<std::string> order;
  app->manage(std::make_shared<BackendShutdownHook>(BackendShutdownHook{[&](const platform::App& given) {
    EXPECT_EQ(given, app);
    order.push_back("shutdown after " + std::to_string(log.records().size()) + " record(s)");
  }}));
  try {
    call("update_restart");
    ADD_FAILURE() << "update_restart returned";
  } catch (const tsy::testing::ProcessEnded& ended) {
    EXPECT_TRUE(ended.restarted);
    EXPECT_EQ(ended.status, 0);
  }
  EXPECT_EQ(order, std::vector<std::string>{"shutdown after 1 record(s)"});
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "restart", "reaping the backend before relaunch"}}));
}

TEST_F(Commands, RestartWithoutABackendHookStillRelaunches) {
  EXPECT_THROW(call("update_restart"), tsy::testing::ProcessEnded);
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "restart", "reaping the backend before relaunch"}}));
}

using UpdateWindow = UpdaterFixture;

TEST_F(UpdateWindow, IsCreatedWithItsFixedProperties) {
  open_update_window(app);
  ASSERT_EQ(shell->created().size(), 1u);
  const WindowSpec spec = shell->created()[0];
  EXPECT_EQ(spec.label, "update");
  EXPECT_EQ(spec.page, "update.html");
  EXPECT_EQ(spec.title, "Software Update");
  EXPECT_EQ(spec.width, 440);
  EXPECT_EQ(spec.height, 340);
  EXPECT_FALSE(spec.resizable);
  EXPECT_FALSE(spec.minimizable);
  EXPECT_TRUE(spec.centred);
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "window", "opened"}}));
  open_update_window(app);
  EXPECT_EQ(shell->created().size(), 1u);
  EXPECT_EQ(shell->focused(), std::vector<std::string>{"update"});
  EXPECT_EQ(log.records().size(), 1u);
}

TEST_F(UpdateWindow, CloseIsRefusedWhileDownloadingAndDismissesOtherwise) {
  drive_to(UpdatePhase::Downloading);
  open_update_window(app);
  shell->request_close("update");  // the close button
  EXPECT_EQ(shell->windows(), std::vector<std::string>{"update"});
  EXPECT_EQ(phase_of(updater->snapshot()), UpdatePhase::Downloading);
  ASSERT_TRUE(updater->transition(app, events::Failed{"broken"}));
  shell->request_close("update");
  EXPECT_TRUE(shell->windows().empty());
  EXPECT_EQ(state_json(), R"({"phase":"idle"})");
}

TEST_F(UpdateWindow, CloseWithoutAWindowDoesNothing) {
  drive_to(UpdatePhase::Available);
  const auto emitted = shell->emitted().size();
  close_update_window(app);
  EXPECT_EQ(phase_of(updater->snapshot()), UpdatePhase::Available);
  EXPECT_EQ(shell->emitted().size(), emitted);
}

}  // namespace
}  // namespace tsy::update
