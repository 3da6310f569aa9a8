// The update page's commands, the update window's behaviour, and the updater core as its UI
// sees it.
#include <gtest/gtest.h>

#include "update/commands.h"
#include "update/update_window.h"
#include "update_test_support.h"

namespace tsy::update {
namespace {

using testing::LogRecord;
using testing::offer;
using testing::UpdaterFixture;

// Commands are sent as the page would send them, with the label of the update window. Their answer
// comes back at once, while their effects on the window and the page mostly wait in the shell's
// queue. The tests therefore call, then run the shell until it is idle, and only then look at
// windows and emitted states.
class Commands : public UpdaterFixture {
 protected:
  std::string call(const std::string& command) { return handle_command(updater, {"update", command}); }
  // Reaches Available through a real manual check, so the window is open and an offer pending.
  void offer_version(const std::string& version) {
    // The answer has to be set before the check asks for it. A failed ASSERT in here leaves only
    // this helper, not the test that called it.
    answer(offer(version, "notes"));
    updater.check(true);
    shell.run_until_idle();
    ASSERT_EQ(phase_of(updater.snapshot()), UpdatePhase::Available);
  }
};

TEST(PageChoice, EachCommandNamesItsChoice) {
  // Names are matched exactly, so other capitals or a trailing blank give no choice.
  // "update_state" gives none either, because it asks for the snapshot and chooses nothing.
  const std::pair<const char*, std::optional<UpdateChoice>> cases[] = {
      {"update_check", UpdateChoice::Check},    {"update_install", UpdateChoice::Install},
      {"update_cancel", UpdateChoice::Cancel},  {"update_dismiss", UpdateChoice::Later},
      {"update_skip", UpdateChoice::Skip},      {"update_restart", UpdateChoice::Restart},
      {"update_state", std::nullopt},           {"update_nothing", std::nullopt},
      {"", std::nullopt},                       {"Update_Check", std::nullopt},
      {"update_check ", std::nullopt},
  };
  for (const auto& [command, choice] : cases) EXPECT_EQ(page_choice(command), choice) << command;
}

TEST_F(Commands, StateBeforeAnyCheckIsIdle) { EXPECT_EQ(call("update_state"), R"({"phase":"idle"})"); }

TEST_F(Commands, StateAnswersTheSnapshot) {
  drive_to(UpdatePhase::Downloading);
  // No progress has arrived yet, so the count is zero and the total is null, not zero.
  EXPECT_EQ(call("update_state"), R"({"phase":"downloading","version":"2.0.0","downloaded":0,"total":null})");
}

TEST_F(Commands, UnknownCommandsAndOtherWindowsGetNull) {
  drive_to(UpdatePhase::Available);
  // Reaching the phase has queued states of its own. They are delivered first, so that the count
  // taken next changes only if a command emits something.
  shell.run_until_idle();
  const auto emitted = shell.emitted().size();
  EXPECT_EQ(call("update_nothing"), "null");
  for (const char* command : {"update_state", "update_dismiss", "update_skip", "update_check", "update_install"}) {
    // From another window even "update_state" gets null, so the window's label is tested before
    // the command.
    EXPECT_EQ(handle_command(updater, {"main", command}), "null");
  }
  // The queue is looked at before it is run, which shows that the refused commands did not even
  // schedule a task.
  EXPECT_EQ(shell.queued(), 0u);
  shell.run_until_idle();
  EXPECT_EQ(shell.emitted().size(), emitted);
  EXPECT_EQ(phase_of(updater.snapshot()), UpdatePhase::Available);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(Commands, CheckRunsAManualCheckAsATask) {
  EXPECT_EQ(call("update_check"), "null");
  EXPECT_EQ(script->checks, 0);  // queued, not run on the caller's thread
  shell.run_until_idle();
  EXPECT_EQ(script->checks, 1);
  // A manual check opens the window although there turns out to be no update to show.
  EXPECT_EQ(shell.windows(), std::vector<std::string>{"update"});
  EXPECT_EQ(state_json(), R"({"phase":"upToDate"})");
}

TEST_F(Commands, SkipInAvailableRecordsTheVersionAndKeepsTheCheckTime) {
  offer_version("2.0.0");
  // The check inside offer_version has stored this time. It is read back so that the skip can be
  // shown to leave it as it was.
  const auto last_check = load_prefs(log, prefs_path()).last_check_at;
  ASSERT_TRUE(last_check.has_value());
  // The check has left records too, so only those from here on are compared.
  const auto start = log.records().size();
  EXPECT_EQ(call("update_skip"), "null");
  shell.run_until_idle();
  // The skip is recorded first and the result of saving it second, so a failed save would still
  // show what was to be skipped.
  EXPECT_EQ(records_from(start), (std::vector<LogRecord>{{"update", "skip", "2.0.0"}, {"update", "save-prefs", "ok"}}));
  EXPECT_EQ(load_prefs(log, prefs_path()), (Prefs{last_check, "2.0.0"}));
  EXPECT_TRUE(shell.windows().empty());
  EXPECT_EQ(state_json(), R"({"phase":"idle"})");
  // A later completed check renews the time and keeps the skipped version.
  updater.check(true);
  // The shell has not been run since the check, so the preferences are saved by the check itself
  // and not by a queued task.
  EXPECT_EQ(load_prefs(log, prefs_path()).skipped_version, "2.0.0");
}

TEST_F(Commands, SkipInFailedOnlyDismissesAndCloses) {
  answer(testing::failure("boom"));
  updater.check(true);
  shell.run_until_idle();
  ASSERT_EQ(shell.windows(), std::vector<std::string>{"update"});
  const auto start = log.records().size();
  EXPECT_EQ(call("update_skip"), "null");
  shell.run_until_idle();
  EXPECT_TRUE(records_from(start).empty());
  // A failed check stores no time and a skip without an offer stores no version, so no file comes
  // into being.
  EXPECT_FALSE(std::filesystem::exists(prefs_path()));
  EXPECT_TRUE(shell.windows().empty());
  EXPECT_EQ(state_json(), R"({"phase":"idle"})");
}

TEST_F(Commands, DismissReturnsToIdleAndClosesTheWindow) {
  offer_version("2.0.0");
  EXPECT_EQ(call("update_dismiss"), "null");
  shell.run_until_idle();
  EXPECT_TRUE(shell.windows().empty());
  EXPECT_EQ(state_json(), R"({"phase":"idle"})");
  // The page is told as well, not only the snapshot changed; a page still open would otherwise go
  // on showing the offer.
  EXPECT_EQ(emitted_states().back(), R"({"phase":"idle"})");
  // The offer stays pending after the window is gone.
  EXPECT_TRUE(updater.take_offer().has_value());
}

TEST_F(Commands, DismissWhileDownloadingChangesNothing) {
  offer_version("2.0.0");
  // The event is applied directly, so the phase is Downloading without an install task that could
  // change it during the test.
  ASSERT_TRUE(updater.transition(events::Install{}));
  shell.run_until_idle();
  const auto emitted = shell.emitted().size();
  const auto start = log.records().size();
  EXPECT_EQ(call("update_dismiss"), "null");
  shell.run_until_idle();
  EXPECT_EQ(shell.windows(), std::vector<std::string>{"update"});
  EXPECT_EQ(phase_of(updater.snapshot()), UpdatePhase::Downloading);
  // A refused dismissal emits nothing, so the page keeps its progress display undisturbed.
  EXPECT_EQ(shell.emitted().size(), emitted);
  EXPECT_TRUE(records_from(start).empty());
}

// This joins the command helpers with a phase as parameter, so the same refusal is tested from
// each listed phase.
class InstallRefused : public Commands, public ::testing::WithParamInterface<UpdatePhase> {};

TEST_P(InstallRefused, OnlyRecordsTheRefusal) {
  drive_to(GetParam());
  shell.run_until_idle();
  const std::string state = state_json();
  const auto emitted = shell.emitted().size();
  EXPECT_EQ(call("update_install"), "null");
  shell.run_until_idle();
  auto records = log.records();
  // Exactly one record also means that reaching the phase wrote none; the emitted states, however,
  // have to be counted from after the first run of the shell.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].what, "install");
  // The refusal quotes the state it met. Since a refused event changes nothing, the snapshot taken
  // afterwards still gives the same text.
  EXPECT_EQ(records[0].result, "rejected: illegal transition: " + debug_form(updater.snapshot()) + " received Install");
  EXPECT_EQ(state_json(), state);
  EXPECT_EQ(shell.emitted().size(), emitted);
  EXPECT_TRUE(script->installed_versions.empty());
}

INSTANTIATE_TEST_SUITE_P(EveryPhaseButAvailable, InstallRefused,
                         ::testing::Values(UpdatePhase::Idle, UpdatePhase::Checking, UpdatePhase::UpToDate,
                                           UpdatePhase::Downloading, UpdatePhase::Installed, UpdatePhase::Failed),
                         testing::PhaseName());

// The windows go at once and the command returns: the backend's grace and the relaunch run
// on a task, not on the thread that delivers page commands.
TEST_F(Commands, RestartRecordsHidesTheWindowsThenStopsTheBackendAndRelaunchesOnATask) {
  std::vector<std::string> order;
  // The hook notes how many records exist when the backend is stopped. "stop after 1 record(s)"
  // thus proves that the restart was recorded before the stop, which a look at the log afterwards
  // could not show.
  on_stop_backend = [&] { order.push_back("stop after " + std::to_string(log.records().size()) + " record(s)"); };
  EXPECT_EQ(call("update_restart"), "null");
  EXPECT_TRUE(shell.windows_hidden());
  EXPECT_TRUE(order.empty()) << "the backend was stopped on the page command's thread";
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "restart", "reaping the backend before relaunch"}}));
  // In the tests the relaunch throws ProcessEnded out of the task, where the real one ends the
  // process. Getting past the call means that no relaunch was asked for.
  try {
    shell.run_until_idle();
    ADD_FAILURE() << "the restart task returned";
  } catch (const tsy::testing::ProcessEnded& ended) {
    EXPECT_TRUE(ended.restarted);
    EXPECT_EQ(ended.status, 0);
  }
  EXPECT_EQ(order, std::vector<std::string>{"stop after 1 record(s)"});
}

TEST_F(Commands, RestartWithoutABackendToStopStillRelaunches) {
  auto links_without_backend = links();
  // The links are copied, so only this updater lacks the function. An empty one must be skipped,
  // since calling it would throw before the relaunch.
  links_without_backend.stop_backend = nullptr;
  Updater without_backend(prefs_path(), links_without_backend);
  EXPECT_EQ(handle_command(without_backend, {"update", "update_restart"}), "null");
  // Any other exception, such as std::bad_function_call from the empty link, fails this
  // expectation.
  EXPECT_THROW(shell.run_until_idle(), tsy::testing::ProcessEnded);
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "restart", "reaping the backend before relaunch"}}));
}

using UpdateWindowTest = UpdaterFixture;

TEST_F(UpdateWindowTest, IsCreatedWithItsFixedProperties) {
  updater.show_window();
  EXPECT_TRUE(shell.created().empty());  // on the main loop only
  shell.run_until_idle();
  ASSERT_EQ(shell.created().size(), 1u);
  const platform::WindowSpec spec = shell.created()[0];
  EXPECT_EQ(spec.label, "update");
  EXPECT_EQ(spec.page, "update.html");
  EXPECT_EQ(spec.title, "Software Update");
  EXPECT_EQ(spec.width, 440);
  EXPECT_EQ(spec.height, 340);
  EXPECT_FALSE(spec.resizable);
  EXPECT_FALSE(spec.minimizable);
  EXPECT_TRUE(spec.centred);
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "window", "opened"}}));
  // With the window open, a second request only brings it to the front: no second window is
  // created and no further "opened" is recorded.
  updater.show_window();
  shell.run_until_idle();
  EXPECT_EQ(shell.created().size(), 1u);
  EXPECT_EQ(shell.focused(), std::vector<std::string>{"update"});
  EXPECT_EQ(log.records().size(), 1u);
}

TEST_F(UpdateWindowTest, CloseWhileDownloadingCancelsAndDismissesOtherwise) {
  drive_to(UpdatePhase::Downloading);
  updater.show_window();
  shell.run_until_idle();
  // The token is taken before the close, so it belongs to the very download that the close has to
  // stop.
  const std::stop_token download = updater.download_stop_token();
  shell.request_close("update");  // the close button
  // The close is handled within the call: the shell has not been run again, yet the window is
  // gone.
  EXPECT_TRUE(shell.windows().empty());
  EXPECT_TRUE(download.stop_requested());
  // Cancelling until the install task applies Stopped once its client has stopped; none
  // runs here.
  EXPECT_EQ(phase_of(updater.snapshot()), UpdatePhase::Cancelling);
  // Failed is accepted from Cancelling too, which gives the second half of the test a phase where
  // closing dismisses.
  ASSERT_TRUE(updater.transition(events::Failed{"broken"}));
  updater.show_window();
  shell.run_until_idle();
  shell.request_close("update");
  EXPECT_TRUE(shell.windows().empty());
  EXPECT_EQ(state_json(), R"({"phase":"idle"})");
  // The snapshot is idle at once, but the page hears of it only when the main loop runs.
  shell.run_until_idle();
  EXPECT_EQ(emitted_states().back(), R"({"phase":"idle"})");
}

TEST_F(UpdateWindowTest, CloseWithoutAWindowDoesNothing) {
  drive_to(UpdatePhase::Available);
  shell.run_until_idle();
  const auto emitted = shell.emitted().size();
  // Closing the window normally dismisses an offer. Without a window nothing was closed, so the
  // offer must stay as it is.
  updater.close_window();
  shell.run_until_idle();
  EXPECT_EQ(phase_of(updater.snapshot()), UpdatePhase::Available);
  EXPECT_EQ(shell.emitted().size(), emitted);
}

// The updater core alone, through a recording UI.
class UpdaterUi : public UpdaterFixture {
 protected:
  // The recording UI takes the window's place and keeps each call as text, so the order of states,
  // shows and closes can be compared.
  UpdaterUi() : UpdaterFixture(testing::Ui::Recording) {}
};

TEST(CheckUi, ShowsTheUiOnlyWhenManualOrAnnouncing) {
  // `answer` holds an offer, no value when there is nothing newer, or the client's failure.
  // `calls` is the full list the UI must receive, in order. A manual check shows the UI right
  // after "checking" and again for an offer, even a skipped one. A background check shows it only
  // for an offer that was not skipped.
  struct Case {
    const char* name;
    bool manual;
    std::optional<std::string> skipped;
    std::expected<std::optional<UpdateOffer>, ClientError> answer;
    std::vector<std::string> calls;
  };
  const std::string checking = R"(state {"phase":"checking"})";
  const std::string available = R"(state {"phase":"available","version":"2.0.0","notes":""})";
  const Case cases[] = {
      {"background, up to date", false, std::nullopt, std::nullopt, {checking, R"(state {"phase":"upToDate"})"}},
      {"background, failed", false, std::nullopt, testing::failure("boom"),
       {checking, R"(state {"phase":"failed","reason":"boom"})"}},
      {"background, found", false, std::nullopt, offer("2.0.0"), {checking, available, "show"}},
      {"background, found the skipped version", false, "2.0.0", offer("2.0.0"),
       {checking, available, R"(state {"phase":"idle"})"}},
      {"manual, up to date", true, std::nullopt, std::nullopt, {checking, "show", R"(state {"phase":"upToDate"})"}},
      {"manual, failed", true, std::nullopt, testing::failure("boom"),
       {checking, "show", R"(state {"phase":"failed","reason":"boom"})"}},
      {"manual, found the skipped version", true, "2.0.0", offer("2.0.0"), {checking, "show", available, "show"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A rig for each row keeps the calls and preferences of one row out of the next.
    testing::UpdaterRig rig(testing::Ui::Recording);
    // The skipped version has to be on disk before the check. In the background row it makes the
    // state pass through "available" and fall back to "idle" without a show.
    rig.write_prefs_file(format_prefs({std::nullopt, c.skipped}));
    rig.answer(c.answer);
    rig.updater.check(c.manual);
    EXPECT_TRUE(rig.ui.calls().empty());  // nothing reaches the UI but through the main loop
    rig.shell.run_until_idle();
    EXPECT_EQ(rig.ui.calls(), c.calls);
  }
}

TEST_F(UpdaterUi, StateChangesReachTheUiInTheirOrder) {
  // The second Progress{10, 30} repeats the first and the third loses its total. Both must still
  // reach the UI, since each accepted event is told once and equal states are not merged.
  const UpdateEvent sequence[] = {events::Check{},           events::Found{"2.0.0", "n"},
                                  events::Install{},         events::Progress{10, 30},
                                  events::Progress{10, 30},  events::Progress{10, std::nullopt},
                                  events::Verify{},          events::Unpack{},
                                  events::HandOver{},        events::Done{},
                                  events::Dismiss{}};
  std::vector<std::string> expected;
  for (const auto& event : sequence) {
    auto next = updater.transition(event);
    ASSERT_TRUE(next.has_value()) << next.error();
    // The expected text comes from the state each transition returned, so the UI is held to these
    // states in this order, and not to whatever is current when the loop runs.
    expected.push_back("state " + to_json(*next));
  }
  // The last Dismiss has left the updater idle, where Done is not allowed.
  ASSERT_FALSE(updater.transition(events::Done{}));  // refused: not told
  shell.run_until_idle();
  EXPECT_EQ(ui.calls(), expected);
}

TEST_F(UpdaterUi, ACloseWhileDownloadingStopsTheDownloadThroughTheReply) {
  drive_to(UpdatePhase::Available);
  updater.show_window();
  shell.run_until_idle();
  ASSERT_TRUE(ui.is_open());
  ASSERT_TRUE(updater.transition(events::Install{}));
  // The token is fetched after Install, so that it belongs to the download now starting; the check
  // below shows it has not been stopped yet.
  const std::stop_token download = updater.download_stop_token();
  EXPECT_FALSE(download.stop_requested());
  // press_close gives the updater's reply: true lets the window go. The same reply has to set off
  // the stop, which is why the token is examined without running the shell.
  EXPECT_TRUE(ui.press_close());
  EXPECT_FALSE(ui.is_open());
  EXPECT_TRUE(download.stop_requested());
  EXPECT_EQ(phase_of(updater.snapshot()), UpdatePhase::Cancelling);
  // Stopped is what the install task would send once the download has ended. It takes the updater
  // out of Cancelling, so the next close meets an ordinary phase.
  ASSERT_TRUE(updater.transition(events::Stopped{}));
  updater.show_window();
  shell.run_until_idle();
  EXPECT_TRUE(ui.press_close());  // any other phase: the close dismisses
  EXPECT_EQ(state_json(), R"({"phase":"idle"})");
  shell.run_until_idle();
  EXPECT_EQ(ui.calls().back(), R"(state {"phase":"idle"})");
}

// Once the hand-off runs nothing can stop it, so the window stays to show how it ends.
TEST_F(UpdaterUi, ACloseWhileInstallingKeepsTheWindow) {
  drive_to(UpdatePhase::Installing);
  updater.show_window();
  shell.run_until_idle();
  EXPECT_FALSE(ui.press_close());
  EXPECT_TRUE(ui.is_open());
  EXPECT_EQ(phase_of(updater.snapshot()), UpdatePhase::Installing);
  // The failure ends the phase that held the window open, so the same press is now granted and
  // dismisses the failure.
  ASSERT_TRUE(updater.transition(events::Failed{"refused"}));
  EXPECT_TRUE(ui.press_close());
  EXPECT_EQ(state_json(), R"({"phase":"idle"})");
}

TEST_F(UpdaterUi, DismissAsksTheUiToClose) {
  drive_to(UpdatePhase::Available);
  updater.show_window();
  shell.run_until_idle();
  EXPECT_EQ(handle_command(updater, {"update", "update_dismiss"}), "null");
  shell.run_until_idle();
  EXPECT_FALSE(ui.is_open());
  const auto calls = ui.calls();
  // Closing in answer to the dismissal must not lead to a second close request.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "close"), 1);
  EXPECT_EQ(state_json(), R"({"phase":"idle"})");
}

}  // namespace
}  // namespace tsy::update
