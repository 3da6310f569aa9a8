// The update state machine: the transition table, the JSON form, refusal texts, the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "update_test_support.h"
#include "update/update_state.h"
#include "util/text_form.h"

namespace tsy::update {
namespace {

using testing::UpdaterFixture;

// One state of each phase, in phase order.
std::vector<UpdateState> sample_states() {
  // The position in this list is the row number in the transition table below, so a new phase
  // needs its sample here and its row there at the same place. The two must also stay equal in
  // number, because the loops run over these vectors while the table has fixed bounds.
  return {states::Idle{},
          states::Checking{},
          states::UpToDate{},
          states::Available{"2.0.0", "notes"},
          states::Downloading{"2.0.0", 100, 1000},
          states::Verifying{"2.0.0"},
          states::Unpacking{"2.0.0"},
          states::Installing{"2.0.0"},
          states::Cancelling{"2.0.0"},
          states::Installed{"2.0.0"},
          states::Failed{"boom"}};
}

// One event of each kind, in event order.
std::vector<UpdateEvent> sample_events() {
  // The position here is the column number in the transition table, under the same rule as the
  // rows. Found carries 3.0.0 while the sample states carry 2.0.0, so the two versions can be told
  // apart in a failure trace.
  return {events::Check{},  events::Found{"3.0.0", "n"}, events::NotFound{},       events::Install{},
          events::Progress{50, 2000}, events::Verify{},      events::Unpack{},         events::HandOver{},
          events::Done{},   events::Failed{"broken"},    events::Dismiss{},        events::Cancel{},
          events::Stopped{}};
}

// Applies each of the 13 events to each of the 11 states, 143 pairs in all, and compares only the
// resulting phase or the refusal text. The fields of the new states are left to the next test.
TEST(UpdateTransitionTable, EveryCellGivesTheListedPhaseOrTheRefusalText) {
  using P = UpdatePhase;
  // A default-constructed optional is empty, so a cell holding x is false in the loop's condition
  // and takes the refusal branch.
  constexpr std::optional<P> x;  // refused
  // Rows: idle, checking, upToDate, available, downloading, verifying, unpacking, installing,
  // cancelling, installed, failed. Columns: Check, Found, NotFound, Install, Progress, Verify,
  // Unpack, HandOver, Done, Failed, Dismiss, Cancel, Stopped.
  const std::optional<P> expected[11][13] = {
      {P::Checking, x, x, x, x, x, x, x, x, x, P::Idle, x, x},
      {x, P::Available, P::UpToDate, x, x, x, x, x, x, P::Failed, P::Idle, x, x},
      {P::Checking, x, x, x, x, x, x, x, x, x, P::Idle, x, x},
      {P::Checking, x, x, P::Downloading, x, x, x, x, x, x, P::Idle, x, x},
      {x, x, x, x, P::Downloading, P::Verifying, x, x, x, P::Failed, x, P::Cancelling, P::Idle},
      {x, x, x, x, x, x, P::Unpacking, P::Installing, x, P::Failed, x, P::Cancelling, P::Idle},
      {x, x, x, x, x, x, x, P::Installing, x, P::Failed, x, P::Cancelling, P::Idle},
      {x, x, x, x, x, x, x, x, P::Installed, P::Failed, x, x, x},
      {x, x, x, x, x, x, x, x, x, P::Failed, x, x, P::Idle},
      {x, x, x, x, x, x, x, x, x, x, P::Idle, x, x},
      {P::Checking, x, x, x, x, x, x, x, x, x, P::Idle, x, x},
  };
  auto states = sample_states();
  auto events = sample_events();
  for (std::size_t s = 0; s < states.size(); ++s) {
    for (std::size_t e = 0; e < events.size(); ++e) {
      // All pairs share the same assertion lines, so the trace is what tells which state and event
      // a failure belongs to.
      SCOPED_TRACE(debug_form(states[s]) + " + " + debug_form(events[e]));
      auto result = apply_event(states[s], events[e]);
      if (expected[s][e]) {
        // This has to be an ASSERT: the next line dereferences the result, which holds no state
        // when the event was refused. It also ends the test at the first such cell, leaving later
        // cells unchecked.
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(phase_of(*result), *expected[s][e]);
      } else {
        ASSERT_FALSE(result.has_value());
        // The expected text is built with debug_form itself, so this proves the sentence around
        // the two forms but not the forms. UpdateRefusalText spells those out literally.
        EXPECT_EQ(result.error(), "illegal transition: " + debug_form(states[s]) + " received " + debug_form(events[e]));
      }
    }
  }
}

TEST(UpdateTransitionTable, NewStatesCarryTheRightFields) {
  auto available = apply_event(states::Checking{}, events::Found{"2.0.0", "Fixes"});
  ASSERT_TRUE(available);
  EXPECT_EQ(to_json(*available), R"({"phase":"available","version":"2.0.0","notes":"Fixes"})");

  // Install keeps the version, starts at 0 with no total, drops the notes.
  auto downloading = apply_event(*available, events::Install{});
  ASSERT_TRUE(downloading);
  EXPECT_EQ(to_json(*downloading), R"({"phase":"downloading","version":"2.0.0","downloaded":0,"total":null})");

  // Progress adds up; each event's total replaces the previous one, absent included.
  auto first = apply_event(*downloading, events::Progress{50, 1000});
  ASSERT_TRUE(first);
  auto second = apply_event(*first, events::Progress{100, std::nullopt});
  ASSERT_TRUE(second);
  EXPECT_EQ(to_json(*first), R"({"phase":"downloading","version":"2.0.0","downloaded":50,"total":1000})");
  EXPECT_EQ(to_json(*second), R"({"phase":"downloading","version":"2.0.0","downloaded":150,"total":null})");

  // Each step after the download keeps the version, and so does a cancel.
  const std::pair<UpdateEvent, std::string> steps[] = {
      {events::Verify{}, R"({"phase":"verifying","version":"2.0.0"})"},
      {events::Unpack{}, R"({"phase":"unpacking","version":"2.0.0"})"},
      {events::HandOver{}, R"({"phase":"installing","version":"2.0.0"})"},
      {events::Done{}, R"({"phase":"installed","version":"2.0.0"})"},
  };
  // The state is carried from step to step, so the order of the list matters. With HandOver before
  // Unpack, Verifying would go straight to Installing, which refuses Unpack.
  UpdateState state = *second;
  for (const auto& [event, json] : steps) {
    auto next = apply_event(state, event);
    ASSERT_TRUE(next) << json;
    EXPECT_EQ(to_json(*next), json);
    state = *next;
  }
  // Cancel starts from a state of its own because the chain above ends in Installed, which refuses
  // it.
  auto cancelling = apply_event(states::Unpacking{"2.0.0"}, events::Cancel{});
  ASSERT_TRUE(cancelling);
  EXPECT_EQ(to_json(*cancelling), R"({"phase":"cancelling","version":"2.0.0"})");

  // Goes back to the download at 150 bytes, since Installed refuses Failed as well. The result
  // holds only the reason; version and byte counts are gone.
  auto failed = apply_event(*second, events::Failed{"no space"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(to_json(*failed), R"({"phase":"failed","reason":"no space"})");
}

TEST(UpdateStateJson, EveryPhaseHasItsCompactForm) {
  const std::pair<UpdateState, std::string> cases[] = {
      {states::Idle{}, R"({"phase":"idle"})"},
      {states::Checking{}, R"({"phase":"checking"})"},
      {states::UpToDate{}, R"({"phase":"upToDate"})"},
      {states::Available{"1.4.0", ""}, R"({"phase":"available","version":"1.4.0","notes":""})"},
      {states::Available{"1.4.0", "Line \"one\"\n\ttwo\\ é\x01"},
       R"({"phase":"available","version":"1.4.0","notes":"Line \"one\"\n\ttwo\\ é\u0001"})"},
      {states::Downloading{"1.4.0", 524288, std::nullopt},
       R"({"phase":"downloading","version":"1.4.0","downloaded":524288,"total":null})"},
      {states::Downloading{"1.4.0", 18446744073709551615ull, 18446744073709551615ull},
       R"({"phase":"downloading","version":"1.4.0","downloaded":18446744073709551615,"total":18446744073709551615})"},
      {states::Verifying{"1.4.0"}, R"({"phase":"verifying","version":"1.4.0"})"},
      {states::Unpacking{"1.4.0"}, R"({"phase":"unpacking","version":"1.4.0"})"},
      {states::Installing{"1.4.0"}, R"({"phase":"installing","version":"1.4.0"})"},
      {states::Cancelling{"1.4.0"}, R"({"phase":"cancelling","version":"1.4.0"})"},
      {states::Installed{"1.4.0"}, R"({"phase":"installed","version":"1.4.0"})"},
      {states::Failed{"`Download request failed with status: 404 Not Found`"},
       R"({"phase":"failed","reason":"`Download request failed with status: 404 Not Found`"})"},
  };
  for (const auto& [state, json] : cases) EXPECT_EQ(to_json(state), json);
}

TEST(UpdateRefusalText, NamesStateAndEventInDebugForm) {
  // The forms pinned here are a bare name for a state or event without fields, quoted and escaped
  // strings, and None or Some(n) for an optional total. Each pair must be one the transition table
  // refuses, or the ASSERT in the loop stops the test.
  const std::tuple<UpdateState, UpdateEvent, std::string> cases[] = {
      {states::Checking{}, events::Check{}, "illegal transition: Checking received Check"},
      {states::Downloading{"1.4.0", 0, std::nullopt}, events::Dismiss{},
       R"(illegal transition: Downloading { version: "1.4.0", downloaded: 0, total: None } received Dismiss)"},
      {states::Downloading{"1.4.0", 524288, 10485760}, events::Check{},
       R"(illegal transition: Downloading { version: "1.4.0", downloaded: 524288, total: Some(10485760) } received Check)"},
      {states::Available{"2.0.0", "a \"b\"\n"}, events::Done{},
       R"(illegal transition: Available { version: "2.0.0", notes: "a \"b\"\n" } received Done)"},
      {states::Idle{}, events::Found{"2.0.0", ""},
       R"(illegal transition: Idle received Found { version: "2.0.0", notes: "" })"},
      {states::Installed{"2.0.0"}, events::Progress{7, std::nullopt},
       R"(illegal transition: Installed { version: "2.0.0" } received Progress { chunk: 7, total: None })"},
      {states::Available{"2.0.0", ""}, events::Cancel{},
       R"(illegal transition: Available { version: "2.0.0", notes: "" } received Cancel)"},
      {states::Installing{"2.0.0"}, events::Cancel{}, R"(illegal transition: Installing { version: "2.0.0" } received Cancel)"},
      {states::Cancelling{"2.0.0"}, events::HandOver{},
       R"(illegal transition: Cancelling { version: "2.0.0" } received HandOver)"},
      {states::Failed{"x"}, events::Failed{"y\\z"},
       R"(illegal transition: Failed { reason: "x" } received Failed { reason: "y\\z" })"},
  };
  for (const auto& [state, event, text] : cases) {
    auto result = apply_event(state, event);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), text);
  }
}

using UpdaterTransition = UpdaterFixture;

TEST_F(UpdaterTransition, StartsIdleAndAnnouncesEachAcceptedStateToTheUpdateWindowOnly) {
  EXPECT_EQ(state_json(), R"({"phase":"idle"})");
  ASSERT_TRUE(updater.transition(events::Check{}));
  ASSERT_TRUE(updater.transition(events::Dismiss{}));
  ASSERT_TRUE(updater.transition(events::Dismiss{}));  // Idle again, announced again
  // Announcements are compared only after the main loop has run dry, so that none is still waiting
  // there.
  shell.run_until_idle();
  EXPECT_EQ(emitted_states(),
            (std::vector<std::string>{R"({"phase":"checking"})", R"({"phase":"idle"})", R"({"phase":"idle"})"}));
}

TEST_F(UpdaterTransition, RefusalChangesNothingAndAnnouncesNothing) {
  drive_to(UpdatePhase::Downloading);
  // Drains what drive_to caused before the count is taken. An announcement still pending would
  // otherwise arrive later and look as if the refusal had sent it.
  shell.run_until_idle();
  auto before = emitted_states().size();
  auto refused = updater.transition(events::Dismiss{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            R"(illegal transition: Downloading { version: "2.0.0", downloaded: 0, total: None } received Dismiss)");
  EXPECT_EQ(state_json(), R"({"phase":"downloading","version":"2.0.0","downloaded":0,"total":null})");
  // Run once more before comparing, because an announcement wrongly queued by the refusal would
  // show up only now.
  shell.run_until_idle();
  EXPECT_EQ(emitted_states().size(), before);
}

TEST_F(UpdaterTransition, PoisonedLockRefusesEveryEventAndSnapshotsIdle) {
  drive_to(UpdatePhase::Available);
  shell.run_until_idle();
  auto before = emitted_states().size();
  // The exception leaves while the state lock is held, and from then on the updater counts the
  // lock as poisoned.
  EXPECT_THROW(UpdaterProbe::fail_inside_state_lock(updater), std::runtime_error);
  for (const auto& event : sample_events()) {
    // Available would normally accept Check, Install and Dismiss. Getting the lock's text for
    // these too, and not an illegal transition text for the others, shows that the lock is judged
    // before the table.
    auto result = updater.transition(event);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kPoisonedLock);
  }
  // The updater was in Available before the failure, so idle here is the fallback for a poisoned
  // lock and not the stored state.
  EXPECT_EQ(state_json(), R"({"phase":"idle"})");
  shell.run_until_idle();
  EXPECT_EQ(emitted_states().size(), before);
}

// A UI that reads the state while it is told about it: telling it under the state lock
// would deadlock here.
class ReadingUi : public testing::RecordingUi {
 public:
  void state_changed(const UpdateState& state) override {
    // Reads through the updater instead of using the argument, as this is the call that needs the
    // state lock.
    seen.push_back(to_json(updater->snapshot()));
    RecordingUi::state_changed(state);
  }
  // Set after construction, because the Updater needs its UI first. It must be set before the
  // first transition, since state_changed dereferences it unchecked.
  Updater* updater = nullptr;
  std::vector<std::string> seen;
};

TEST(UpdaterUiCalls, HappenAfterTheStateLockIsReleased) {
  testing::UpdaterRig rig;
  ReadingUi reading;
  auto links = rig.links();
  // A second updater beside the rig's own, sharing its shell and log but reporting to the reading
  // UI. That UI is declared earlier and so outlives it.
  Updater updater("", {.shell = rig.shell, .log = rig.log, .ui = reading, .make_client = links.make_client, .stop_backend = {}});
  reading.updater = &updater;
  ASSERT_TRUE(updater.transition(events::Check{}));
  rig.shell.run_until_idle();
  // The new state is already stored when the UI hears of it, and it hears once. A call made under
  // the lock would show as a hang, not as a failed comparison.
  EXPECT_EQ(reading.seen, std::vector<std::string>{R"({"phase":"checking"})"});
}

// Progress keeps the phase at Downloading, so all 4 × 1000 events are legal in whatever order the
// threads run. Each adds 1 byte, so an update lost between threads would leave downloaded below
// 4000.
TEST(UpdaterConcurrency, StateIsTheResultOfOneSerialSequence) {
  testing::UpdaterRig rig(testing::Ui::Recording);
  Updater& updater = rig.updater;
  ASSERT_TRUE(updater.transition(events::Check{}));
  ASSERT_TRUE(updater.transition(events::Found{"2.0.0", ""}));
  ASSERT_TRUE(updater.transition(events::Install{}));
  std::atomic<int> accepted = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) accepted += updater.transition(events::Progress{1, std::nullopt}) ? 1 : 0;
    });
  }
  // The lambdas hold references to locals of this test, and the totals are final only once all
  // threads have ended.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(accepted, 4000);
  EXPECT_EQ(to_json(updater.snapshot()), R"({"phase":"downloading","version":"2.0.0","downloaded":4000,"total":null})");
  // Every accepted state reached the UI once; the order between threads is theirs.
  rig.shell.run_until_idle();
  // 3 transitions to reach Downloading plus 4000 progress events.
  EXPECT_EQ(rig.ui.calls().size(), 4003u);
}

}  // namespace
}  // namespace tsy::update
