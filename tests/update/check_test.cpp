// The check flow: the once-a-day rule, background and manual checks, records, preferences,
// the pending offer, the update window, a skip made while a check runs, and a check stopped
// by closing the window, which the next check waits for.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/clock.h"
#include "update/check.h"
#include "update/commands.h"
#include "update_test_support.h"

namespace tsy::update {
namespace {

using testing::LogRecord;
using testing::offer;
using testing::UpdaterFixture;

// An age of 0 to 86,399,999 ms skips the check and 86,400,000 ms no longer does. A missing time or
// one later than now never skips, so the subtraction must not be made on a time in the future.
TEST(DailyWindow, SkipsOnlyWithinADayBeforeNow) {
  const std::uint64_t now = 1'700'000'000'000;
  const std::pair<std::optional<std::uint64_t>, bool> cases[] = {
      {std::nullopt, false},
      {now, true},
      {now - 86'399'999, true},
      {now - 86'400'000, false},
      {now - 3 * 86'400'000ull, false},
      {now + 1, false},  // clock set back
      {0, false},
  };
  for (const auto& [last, skipped] : cases) {
    EXPECT_EQ(checked_within_last_day(last, now), skipped) << (last ? std::to_string(*last) : "none");
  }
  // A last check at 0 is an ordinary time, not a mark for "never": it counts as recent until now
  // reaches 86,400,000.
  EXPECT_TRUE(checked_within_last_day(0, 86'399'999));
  EXPECT_FALSE(checked_within_last_day(0, 86'400'000));
}

class Check : public UpdaterFixture {
 protected:
  // Reads the file again at each call, so the tests compare what was really saved.
  Prefs prefs() { return load_prefs(log, prefs_path()); }
  std::vector<std::string> created_labels() const {
    std::vector<std::string> labels;
    for (const auto& spec : shell.created()) labels.push_back(spec.label);
    return labels;
  }
  // The check, then the main loop's share of it.
  void run_check(bool manual) {
    updater.check(manual);
    // Opening or focusing the window is work for the main loop, so neither it nor its record
    // exists until the loop has run.
    shell.run_until_idle();
  }
};

TEST_F(Check, BackgroundCheckOnFirstRunAnnouncesANewVersion) {
  answer(offer("2.0.0", "Fixes"));
  // Taken before the check, as the lower bound for the time the check saves.
  const auto before = platform::now_ms();
  run_check(false);
  // The window's record comes last because the main loop opens the window only after check() has
  // returned.
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "check", "found 2.0.0"},
                                                   {"update", "save-prefs", "ok"},
                                                   {"update", "window", "opened"}}));
  EXPECT_EQ(created_labels(), std::vector<std::string>{"update"});
  EXPECT_EQ(state_json(), R"({"phase":"available","version":"2.0.0","notes":"Fixes"})");
  EXPECT_EQ(emitted_states(), (std::vector<std::string>{R"({"phase":"checking"})", state_json()}));
  ASSERT_TRUE(prefs().last_check_at.has_value());
  EXPECT_GE(*prefs().last_check_at, before);
  EXPECT_EQ(prefs().skipped_version, std::nullopt);
  // Finding a version also leaves the full offer, with its download address, for a later install
  // to take.
  auto pending = updater.take_offer();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->download_url, "https://127.0.0.1/package-2.0.0.zip");
}

TEST_F(Check, BackgroundCheckWithinADayIsSkippedAndTouchesNothing) {
  // The last check was an hour ago, inside the day. The text is kept to show afterwards that
  // neither the time nor the skipped version changed.
  const std::string file = format_prefs({platform::now_ms() - 3'600'000, "1.0.0"});
  write_prefs_file(file);
  answer(offer("2.0.0"));
  run_check(false);
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "check", "skipped: checked within the last day"}}));
  EXPECT_EQ(script->checks, 0);
  EXPECT_TRUE(shell.emitted().empty());
  EXPECT_TRUE(shell.created().empty());
  EXPECT_EQ(format_prefs(prefs()), file);
}

TEST_F(Check, BackgroundCheckRunsAfterADayOrWithALastCheckInTheFuture) {
  // One time lies two days back, the other a day ahead, as after a clock was set back. Neither may
  // hold the check up.
  for (std::uint64_t last : {platform::now_ms() - 2 * 86'400'000ull, platform::now_ms() + 86'400'000ull}) {
    write_prefs_file(format_prefs({last, std::nullopt}));
    run_check(false);
    EXPECT_EQ(state_json(), R"({"phase":"upToDate"})");
    ASSERT_TRUE(prefs().last_check_at.has_value());
    // A time in the future is replaced as well; left in the file, it would never count as a recent
    // check until the clock caught up.
    EXPECT_NE(*prefs().last_check_at, last);
    ASSERT_TRUE(updater.transition(events::Dismiss{}));
  }
  EXPECT_EQ(script->checks, 2);
}

// No answer is scripted, and the scripted feed then has nothing newer to offer.
TEST_F(Check, BackgroundUpToDateChangesStateOnly) {
  run_check(false);
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "check", "already up to date"},
                                                   {"update", "save-prefs", "ok"}}));
  EXPECT_EQ(state_json(), R"({"phase":"upToDate"})");
  EXPECT_TRUE(shell.created().empty());
  EXPECT_TRUE(prefs().last_check_at.has_value());
}

TEST_F(Check, BackgroundFailureLeavesFailedWithoutWindowOrPrefs) {
  answer(testing::failure("error sending request for url (https://127.0.0.1/)"));
  run_check(false);
  EXPECT_EQ(log.records(),
            (std::vector<LogRecord>{{"update", "check", "failed: error sending request for url (https://127.0.0.1/)"}}));
  // The text itself contains a parenthesis followed by a quote, which would end a plain raw
  // string, hence the delimiter j.
  EXPECT_EQ(state_json(), R"j({"phase":"failed","reason":"error sending request for url (https://127.0.0.1/)"})j");
  EXPECT_TRUE(shell.created().empty());
  // A failed check saves no time, so the daily rule does not hold back the next background check.
  EXPECT_FALSE(std::filesystem::exists(prefs_path()));
}

TEST_F(Check, AClientThatCannotBeHadIsAnErrorAnswer) {
  script->make_error = "Updater does not have any endpoints set.";
  script->during_make = [&] { shell.run_until_idle(); };  // the main loop runs meanwhile
  run_check(true);
  // The window's record comes first only because during_make runs the main loop before the client
  // fails.
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "window", "opened"},
                                                   {"update", "check", "failed: Updater does not have any endpoints set."}}));
  EXPECT_EQ(state_json(), R"({"phase":"failed","reason":"Updater does not have any endpoints set."})");
}

TEST_F(Check, ManualCheckIgnoresTheDailyRuleAndOpensTheWindowBeforeAsking) {
  // With a last check at this moment a background check would be skipped.
  write_prefs_file(format_prefs({platform::now_ms(), std::nullopt}));
  bool window_while_asking = false;
  // The main loop runs while the feed is asked: the window is already on its way.
  script->during_check = [&] {
    shell.run_until_idle();
    window_while_asking = shell.has_window("update");
  };
  run_check(true);
  EXPECT_TRUE(window_while_asking);
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "window", "opened"},
                                                   {"update", "check", "already up to date"},
                                                   {"update", "save-prefs", "ok"}}));
  EXPECT_EQ(state_json(), R"({"phase":"upToDate"})");
}

TEST_F(Check, ManualCheckWithTheWindowOpenFocusesIt) {
  answer(offer("2.0.0"));
  run_check(true);
  // Opened at the start, focused when the version is found.
  EXPECT_EQ(created_labels(), std::vector<std::string>{"update"});
  // One check reaches for the window twice, at its start and when it finds a version; the second
  // time the window is already there and gets the focus.
  EXPECT_EQ(shell.focused(), std::vector<std::string>{"update"});
  // The only scripted answer is used up, so this check finds nothing and its one window action is
  // the focus at its start. That makes two focuses in all.
  run_check(true);  // available -> checking -> up to date, window open all along
  EXPECT_EQ(created_labels(), std::vector<std::string>{"update"});
  EXPECT_EQ(shell.focused(), (std::vector<std::string>{"update", "update"}));
  auto records = log.records();
  EXPECT_EQ(std::count(records.begin(), records.end(), LogRecord{"update", "window", "opened"}), 1);
}

TEST_F(Check, WindowThatCannotOpenIsRecordedAndTheCheckGoesOn) {
  shell.create_window_error = "no display";
  answer(offer("2.0.0"));
  script->during_check = [&] { shell.run_until_idle(); };
  run_check(true);
  // There are two attempts, one when the user asks, which during_check lets the main loop carry
  // out, and one when the version is found. Neither failure stops the check or the saving of its
  // time.
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "window", "failed to open: no display"},
                                                   {"update", "check", "found 2.0.0"},
                                                   {"update", "save-prefs", "ok"},
                                                   {"update", "window", "failed to open: no display"}}));
  EXPECT_EQ(state_json(), R"({"phase":"available","version":"2.0.0","notes":""})");
}

TEST_F(Check, BackgroundCheckSuppressesTheSkippedVersion) {
  // There is no last check time, so the daily rule lets the check through and only the skipped
  // version matters.
  write_prefs_file(format_prefs({std::nullopt, "2.0.0"}));
  answer(offer("2.0.0"));
  run_check(false);
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "check", "found 2.0.0"},
                                                   {"update", "save-prefs", "ok"},
                                                   {"update", "announce", "suppressed: 2.0.0 was skipped"}}));
  EXPECT_EQ(state_json(), R"({"phase":"idle"})");
  // The skip is applied after the version has become available, so the page is sent that state too
  // before idle follows.
  EXPECT_EQ(emitted_states(), (std::vector<std::string>{R"({"phase":"checking"})",
                                                        R"({"phase":"available","version":"2.0.0","notes":""})",
                                                        R"({"phase":"idle"})"}));
  EXPECT_TRUE(shell.created().empty());
  EXPECT_TRUE(prefs().last_check_at.has_value());
  // Saving the check time must keep the skipped version that is in the same file.
  EXPECT_EQ(prefs().skipped_version, "2.0.0");
}

TEST_F(Check, SkippingComparesTheExactText) {
  write_prefs_file(format_prefs({std::nullopt, "2.0.0"}));
  // The skip names 2.0.0 and the feed offers 2.0.1. Only the same text suppresses a version, so
  // this one is announced.
  answer(offer("2.0.1"));
  run_check(false);
  EXPECT_EQ(created_labels(), std::vector<std::string>{"update"});
  EXPECT_EQ(state_json(), R"({"phase":"available","version":"2.0.1","notes":""})");
}

TEST_F(Check, ManualCheckShowsTheSkippedVersionAsAvailable) {
  write_prefs_file(format_prefs({std::nullopt, "2.0.0"}));
  answer(offer("2.0.0"));
  run_check(true);
  EXPECT_EQ(state_json(), R"({"phase":"available","version":"2.0.0","notes":""})");
  EXPECT_EQ(created_labels(), std::vector<std::string>{"update"});
  // The skip is not consulted for a manual check, so no "announce" record may appear.
  for (const auto& record : log.records()) EXPECT_NE(record.what, "announce");
}

class RefusedCheck : public Check, public ::testing::WithParamInterface<UpdatePhase> {};

// The refusal is recorded and nothing changes, but the user who asked sees what is running.
TEST_P(RefusedCheck, RecordsTheRefusalAndShowsTheWindow) {
  drive_to(GetParam());
  shell.run_until_idle();
  const std::string state = state_json();
  const auto emitted = shell.emitted().size();
  // Counts only what the refused check adds, whatever drive_to has recorded.
  const auto start = log.records().size();
  run_check(true);
  auto records = records_from(start);
  // The assertion ends the test here if a record is missing, before the indexing below.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].what, "check");
  // Between these two ends stands the debug form of the state, which differs from phase to phase,
  // so only the ends are compared.
  EXPECT_TRUE(records[0].result.starts_with("rejected: illegal transition: ")) << records[0].result;
  EXPECT_TRUE(records[0].result.ends_with(" received Check")) << records[0].result;
  EXPECT_EQ(records[1], (LogRecord{"update", "window", "opened"}));
  EXPECT_EQ(state_json(), state);
  EXPECT_EQ(shell.emitted().size(), emitted);
  EXPECT_EQ(created_labels(), std::vector<std::string>{"update"});
  // drive_to reaches its phase without asking the feed, so zero means that the refused check did
  // not ask either.
  EXPECT_EQ(script->checks, 0);
}

INSTANTIATE_TEST_SUITE_P(BusyPhases, RefusedCheck,
                         ::testing::Values(UpdatePhase::Checking, UpdatePhase::Downloading, UpdatePhase::Installed),
                         testing::PhaseName());

// Unlike a refused manual check, a refused background check leaves the window alone, as no user is
// waiting for it.
TEST_F(Check, RefusalTextOfABackgroundCheckDuringACheck) {
  drive_to(UpdatePhase::Checking);
  run_check(false);
  EXPECT_EQ(log.records(),
            (std::vector<LogRecord>{{"update", "check", "rejected: illegal transition: Checking received Check"}}));
  EXPECT_TRUE(shell.created().empty());
}

TEST_F(Check, DismissedCheckStillReplacesTheOfferButOpensNoWindow) {
  // The callback runs on the checking thread while the feed is being asked. The gate holds it
  // there until release(), so the dismissal surely falls in the middle of the check.
  script->during_check = [&] { gate.pass(); };
  answer(offer("2.0.0"));
  auto finished = start_on_thread([&] { updater.check(false); });
  ASSERT_TRUE(gate.wait_entered());
  ASSERT_TRUE(updater.transition(events::Dismiss{}));  // the user closed the window
  gate.release();
  ASSERT_TRUE(finished->wait());
  shell.run_until_idle();
  EXPECT_EQ(state_json(), R"({"phase":"idle"})");
  EXPECT_TRUE(shell.created().empty());
  // The answer arrives when the phase is already idle. It no longer changes the phase, but the
  // offer and the check time are still kept.
  auto pending = updater.take_offer();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->version.to_string(), "2.0.0");
  EXPECT_TRUE(prefs().last_check_at.has_value());
}

TEST_F(Check, EachFoundVersionReplacesThePendingOffer) {
  answer(offer("2.0.0"));
  answer(offer("2.1.0"));
  run_check(true);
  run_check(true);
  auto pending = updater.take_offer();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->version.to_string(), "2.1.0");
  // Taking the offer empties its place, so 2.0.0 was replaced and not queued behind 2.1.0.
  EXPECT_FALSE(updater.take_offer().has_value());
}

// A check A waits for the feed while 2.0.0 is skipped elsewhere (a rollback skips the
// version that failed, through the same record_skip); then A finds 2.0.0 and saves its check
// time. The skip must survive A's save.
TEST_F(Check, ASkipSavedWhileACheckRunsSurvivesThatCheck) {
  script->during_check = [&] { gate.pass(); };
  answer(offer("2.0.0"));
  auto slow = start_on_thread([&] { updater.check(true); });
  ASSERT_TRUE(gate.wait_entered());
  updater.record_skip("2.0.0");
  // The skip must be on disk before the check goes on, or the order under test would not be
  // certain.
  ASSERT_EQ(prefs().skipped_version, "2.0.0");
  gate.release();
  ASSERT_TRUE(slow->wait());
  shell.run_until_idle();
  // If the check wrote back preferences it had read before asking the feed, the skip would be lost
  // here. Both fields must be present after the save.
  EXPECT_EQ(prefs().skipped_version, "2.0.0");
  EXPECT_TRUE(prefs().last_check_at.has_value());
  // A manual check shows a skipped version like any other.
  EXPECT_EQ(state_json(), R"({"phase":"available","version":"2.0.0","notes":""})");
}

// The same where A is a background check: the version skipped while it ran is suppressed,
// not announced.
TEST_F(Check, ABackgroundCheckSeesASkipSavedWhileItRan) {
  script->during_check = [&] { gate.pass(); };
  answer(offer("2.0.0"));
  auto slow = start_on_thread([&] { updater.check(false); });
  ASSERT_TRUE(gate.wait_entered());
  // Made while the check is held at the gate, so a skipped version read at the start of the check
  // would be out of date when the answer comes.
  updater.record_skip("2.0.0");
  gate.release();
  ASSERT_TRUE(slow->wait());
  shell.run_until_idle();
  EXPECT_TRUE(shell.created().empty());
  EXPECT_EQ(state_json(), R"({"phase":"idle"})");
  EXPECT_EQ(log.records().back(), (LogRecord{"update", "announce", "suppressed: 2.0.0 was skipped"}));
}

// Closing the window while the feed has not answered stops the check; the next check asks
// the feed only once the stopped one has ended, and the stopped one changes no state.
TEST_F(Check, ClosingTheWindowStopsTheCheckAndTheNextWaitsForIt) {
  for (const char* close : {"the close button", "update_dismiss"}) {
    SCOPED_TRACE(close);
    // A new flag for each round, since one that was set in the first round would let the second go
    // on before its check had begun to ask.
    testing::Flag asking;
    {
      // The checking threads use the script too, so it is changed under its mutex.
      std::lock_guard lock(script->mutex);
      // The check that stalls is chosen by its number, the next one. Each round makes two checks,
      // so it is number 1 in the first round and number 3 in the second.
      script->stalling_checks = script->checks + 1;
      script->during_check = [&] { asking.set(); };
    }
    answer(offer("2.0.0"));  // for the second check
    const auto start = log.records().size();
    auto first = start_on_thread([&] { updater.check(true); });
    ASSERT_TRUE(asking.wait());
    shell.run_until_idle();  // the window opens
    ASSERT_EQ(shell.windows(), std::vector<std::string>{"update"});
    if (std::string_view(close) == "update_dismiss") {
      EXPECT_EQ(handle_command(updater, {"update", "update_dismiss"}), "null");
    } else {
      shell.request_close("update");
    }
    shell.run_until_idle();
    EXPECT_TRUE(shell.windows().empty());
    // The state is idle as soon as the window is closed, whether or not the stopped check has
    // already returned.
    EXPECT_EQ(state_json(), R"({"phase":"idle"})");

    {
      std::lock_guard lock(script->mutex);
      // The callback refers to this round's flag and must not be called once the round is over.
      script->during_check = nullptr;
    }
    run_check(true);
    // The first thread must have ended before the records are compared and before its flag goes
    // out of scope.
    ASSERT_TRUE(first->wait());
    shell.run_until_idle();
    // The highest number of checks that were inside the feed together; 2 would mean that the
    // second check did not wait.
    EXPECT_EQ(script->most_checks_at_once, 1);
    EXPECT_EQ(state_json(), R"({"phase":"available","version":"2.0.0","notes":""})");
    // The stopped check appears as failed in the log only. The page must not be sent a failed
    // state for something the user closed.
    for (const auto& emitted : emitted_states()) EXPECT_EQ(emitted.find("failed"), std::string::npos) << emitted;
    const auto records = records_from(start);
    const auto cancelled = std::ranges::find(records, LogRecord{"update", "check", "failed: the check was cancelled"});
    const auto found = std::ranges::find(records, LogRecord{"update", "check", "found 2.0.0"});
    // If the cancelled record is missing, its iterator is the end and the comparison fails, so
    // this proves that both records exist as well as their order.
    EXPECT_TRUE(cancelled < found && found != records.end()) << "the second check answered before the first ended";
    // The next round needs an idle updater and a closed window.
    ASSERT_TRUE(updater.transition(events::Dismiss{}));
    shell.request_close("update");
    shell.run_until_idle();
  }
}

TEST_F(Check, StartingChecksOnceAfterFiveSeconds) {
  // The folder does not exist yet, so the first save has to create it.
  const auto nested = dir.path() / "com.mallowfen.tsy-desktop" / "update.json";
  // This updater is separate from the fixture's own, so its state is read through its own snapshot
  // below.
  Updater started(nested, links());
  started.start();
  EXPECT_EQ(shell.timers(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)});
  // The timer is tested on both sides of its limit: nothing at 4,999 ms, one check at 5,000 ms.
  shell.advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(script->checks, 0);
  shell.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(script->checks, 1);
  EXPECT_EQ(to_json(started.snapshot()), R"({"phase":"upToDate"})");
  // The first save created the application's folder.
  EXPECT_TRUE(load_prefs(log, nested).last_check_at.has_value());
  // The timer fires once; two further days on the shell's clock bring no second check.
  shell.advance(std::chrono::hours(48));
  EXPECT_EQ(script->checks, 1);
}

TEST_F(Check, StartingWithoutADataDirectoryDisablesThePrefs) {
  Updater started(std::unexpected(std::string("unknown path")), links());
  EXPECT_TRUE(started.prefs_path().empty());
  started.start();
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "init", "no data directory, prefs disabled: unknown path"}}));
  shell.advance(std::chrono::seconds(5));
  // Only the saving depends on the path. The check still runs and gives its answer, and the save
  // fails because the path is empty.
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "init", "no data directory, prefs disabled: unknown path"},
                                                   {"update", "check", "already up to date"},
                                                   {"update", "save-prefs", "failed: No such file or directory"}}));
}

}  // namespace
}  // namespace tsy::update
