// The Backend record: the transition table, refusal texts, poisoning, shutdown records.
#include <gtest/gtest.h>

#include "backend/backend.h"
#include "test_helpers.h"

namespace tsy::backend {

namespace {

using testing::LogCapture;
using testing::LogRecord;

// Brings a fresh record into `state` through its own events.
void drive(Backend& backend, const BackendState& state) {
  // ASSERT_TRUE leaves only this lambda when it fails. A refused step is recorded as a fatal
  // failure, but drive and its caller still go on.
  auto apply = [&](const BackendEvent& event) { ASSERT_TRUE(backend.transition(event).has_value()); };
  // A fresh record already is Stopped, so that state needs no event. Starting takes Launch alone;
  // Ready and Failed take Launch and then one more event, which carries the url or reason of the
  // wanted state.
  if (std::holds_alternative<Stopped>(state)) return;
  apply(Launch{});
  if (auto ready = std::get_if<Ready>(&state)) apply(Served{ready->url});
  if (auto failed = std::get_if<Failed>(&state)) apply(Crashed{failed->reason});
}

// Crosses four states with five events, each pair on a record of its own. In the Ready row, for
// example, drive applies Launch and Served, and then Crashed must give Failed with the reason
// "boom", while a second Served must be refused.
TEST(BackendTransition, EveryCellOfTheTable) {
  // The texts here differ from those of the events below. If Ready wrongly took a second Served,
  // the url would change from port 1 to port 2 and the snapshot check would notice.
  const BackendState stopped = Stopped{}, starting = Starting{}, ready = Ready{"http://127.0.0.1:1/"},
                     failed = Failed{"gone"};
  const BackendEvent launch = Launch{}, attached = Attached{}, served = Served{"http://127.0.0.1:2/"},
                     crashed = Crashed{"boom"}, shutdown = Shutdown{};
  const BackendState to_ready = Ready{"http://127.0.0.1:2/"}, to_failed = Failed{"boom"};
  // Stays empty: a cell without a state means that the event must be refused.
  const std::optional<BackendState> refused;
  struct Row {
    BackendState from;
    std::optional<BackendState> cells[5];  // Launch, Attached, Served, Crashed, Shutdown
  };
  const Row table[] = {
      {stopped, {starting, refused, refused, refused, stopped}},
      {starting, {refused, starting, to_ready, to_failed, stopped}},
      {ready, {refused, refused, refused, to_failed, stopped}},
      {failed, {starting, refused, refused, refused, stopped}},
  };
  // The order must match the columns of Row::cells, because one index picks both the event and its
  // expected result.
  const BackendEvent events[] = {launch, attached, served, crashed, shutdown};
  LogCapture log;
  for (const auto& row : table) {
    for (size_t column = 0; column < 5; ++column) {
      SCOPED_TRACE(text_form(row.from) + " + " + text_form(events[column]));
      // A new record for each cell, since an accepted event changes the state and would spoil the
      // next column's starting point.
      Backend backend(log, kStopGrace);
      drive(backend, row.from);
      auto result = backend.transition(events[column]);
      if (row.cells[column]) {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, *row.cells[column]);
        // Checks the stored state as well as the returned one, so a transition that reports the
        // new state without keeping it fails.
        EXPECT_EQ(backend.snapshot(), row.cells[column]);
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(),
                  "illegal transition: " + text_form(row.from) + " received " + text_form(events[column]));
        EXPECT_EQ(backend.snapshot(), row.from) << "a refusal changes nothing";
      }
    }
  }
  // One log serves all 20 cells, so this single check also covers the steps taken by drive.
  EXPECT_TRUE(log.records().empty()) << "transitions write no log";
}

// Calls next_state directly, so the texts are checked without a record, a lock or a log.
TEST(BackendTransition, RefusalTexts) {
  struct Case {
    BackendState state;
    BackendEvent event;
    std::string text;
  };
  // In the raw strings \n, \t and \0 are a backslash and a letter or digit, while the inputs hold
  // the real characters. The explicit length 4 keeps the null byte and the y after it; without it
  // the reason would end at the null.
  const Case cases[] = {
      {Ready{"http://127.0.0.1:1/"}, Served{"http://127.0.0.1:2/"},
       R"(illegal transition: Ready { url: "http://127.0.0.1:1/" } received Served { url: "http://127.0.0.1:2/" })"},
      {Stopped{}, Crashed{"sidecar exited code=Some(1) signal=None\nsaid \"no\" \\ \t"},
       R"(illegal transition: Stopped received Crashed { reason: "sidecar exited code=Some(1) signal=None\nsaid \"no\" \\ \t" })"},
      {Starting{}, Launch{}, "illegal transition: Starting received Launch"},
      {Failed{std::string("x\r\0y", 4)}, Attached{}, R"(illegal transition: Failed { reason: "x\r\0y" } received Attached)"},
      {Stopped{}, Attached{}, "illegal transition: Stopped received Attached"},
  };
  for (const auto& test : cases) {
    auto result = next_state(test.state, test.event);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), test.text);
  }
  // A text with a control character renders it in \u{..} form.
  EXPECT_EQ(next_state(Ready{std::string("a\x01z", 3)}, Launch{}).error(),
            R"(illegal transition: Ready { url: "a\u{1}z" } received Launch)");
}

// Ready is reached here by events alone, with no attach, so there is no handle to kill. The second
// shutdown meets Stopped, which accepts Shutdown again, and so logs the same record instead of a
// refusal.
TEST(BackendShutdown, WithoutChildLogsNoChildEveryTime) {
  LogCapture log;
  Backend backend(log, kStopGrace);
  drive(backend, Ready{"http://127.0.0.1:1/"});
  backend.shutdown();
  backend.shutdown();
  EXPECT_EQ(backend.snapshot(), BackendState(Stopped{}));
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"backend", "shutdown", "no child"},
                                                   {"backend", "shutdown", "no child"}}));
}

TEST(BackendShutdown, AttachAfterShutdownIsRefused) {
  LogCapture log;
  Backend backend(log, kStopGrace);
  drive(backend, Starting{});
  backend.shutdown();
  // The handle owns no process, so the refused attach leaves nothing running behind the test.
  auto attached = backend.attach(platform::Child());
  ASSERT_FALSE(attached.has_value());
  EXPECT_EQ(attached.error(), "illegal transition: Stopped received Attached");
}

TEST(BackendShutdown, FailedKillIsLoggedAndTheHandleDropped) {
  LogCapture log;
  Backend backend(log, kStopGrace);
  // Starting is the one state that accepts Attached, so the attach below depends on this step.
  drive(backend, Starting{});
  // A handle that owns no process cannot be killed.
  ASSERT_TRUE(backend.attach(platform::Child()).has_value());
  backend.shutdown();
  // The first call gave up the handle although the kill failed, so this one finds none and logs
  // "no child" rather than a second "killed: false".
  backend.shutdown();
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"backend", "shutdown", "killed: false"},
                                                   {"backend", "shutdown", "no child"}}));
}

TEST(BackendPoisoned, OperationsRefuseAndShutdownStillTakesTheHandle) {
  LogCapture log;
  Backend backend(log, kStopGrace);
  drive(backend, Starting{});
  // The attach has to come before the failure, because a poisoned record refuses it.
  ASSERT_TRUE(backend.attach(platform::Child()).has_value());
  BackendProbe::fail_inside(backend);

  // Served is legal in Starting, so this error can come only from the poisoned lock and not from
  // the transition table.
  EXPECT_EQ(backend.transition(Served{"http://127.0.0.1:1/"}).error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(backend.attach(platform::Child()).error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(backend.snapshot(), std::nullopt);

  backend.shutdown();
  // Poisoning lasts: each shutdown logs the rejection and the forced taking again. Only the last
  // record differs, as the handle went with the first call.
  backend.shutdown();
  const std::string rejected = "rejected by the state machine: poisoned lock: another task failed inside";
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{
                               {"backend", "shutdown", rejected},
                               {"backend", "shutdown", "lock poisoned, taking the handle anyway"},
                               {"backend", "shutdown", "killed: false"},
                               {"backend", "shutdown", rejected},
                               {"backend", "shutdown", "lock poisoned, taking the handle anyway"},
                               {"backend", "shutdown", "no child"},
                           }));
}

}  // namespace
}  // namespace tsy::backend
