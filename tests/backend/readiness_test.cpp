// Announce detection, line splitting, the output tail, crash reasons, the watchdog and the
// failure display, with the recording shell.
#include <gtest/gtest.h>

#include "backend/readiness.h"
#include "test_helpers.h"
#include "util/lines.h"
#include "util/text_form.h"

namespace tsy::backend {
namespace {
using testing::LogCapture;
using testing::LogRecord;
using testing::RecordingShell;

TEST(AnnouncedAddress, Table) {
  // In UTF-8 these take two and three bytes (C2 A0 and E3 80 80), so a trim that tests single
  // bytes for ASCII white space would not remove them.
  const std::string nbsp = "\u00a0", ideographic = "\u3000";
  struct Case {
    std::string line;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"tsy web: http://127.0.0.1:4321/", "http://127.0.0.1:4321/"},
      {"  \ttsy web:   https://127.0.0.1:4321/app \t ", "https://127.0.0.1:4321/app"},
      {nbsp + "tsy web:" + nbsp + "http://127.0.0.1:1/" + ideographic + "\r", "http://127.0.0.1:1/"},
      {"tsy web:http://127.0.0.1:4321/", "http://127.0.0.1:4321/"},
      {"tsy web: http://", "http://"},
      {"TSY WEB: http://127.0.0.1:4321/", std::nullopt},
      {"tsy web: ftp://127.0.0.1:4321/", std::nullopt},
      {"note tsy web: http://127.0.0.1:4321/", std::nullopt},
      {"tsy web: HTTP://127.0.0.1:4321/", std::nullopt},
      {"tsy web:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.line);
    auto address = announced_address(test.line);
    EXPECT_EQ(address ? std::optional<std::string>(*address) : std::nullopt, test.address);
  }
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceOnlyAtTheEnds) {
  EXPECT_EQ(trim_white_space("\u2003\u00a0 a\u00a0b \u0085\u2029"), "a\u00a0b");
  EXPECT_EQ(trim_white_space("\t\n\r\v\f "), "");
  EXPECT_EQ(trim_white_space("\u200b x"), "\u200b x") << "a zero-width space is not white space";
  // A0 is the second byte of U+00A0 in UTF-8, but without the C2 before it the byte forms no
  // character and must survive the trim.
  EXPECT_EQ(trim_white_space("x \xa0"), "x \xa0") << "a stray continuation byte is not white space";
}

TEST(SplitLines, Table) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string payload;
    Lines lines;
  };
  // A line ends at a line feed, and a carriage return directly before it goes too; elsewhere it is
  // ordinary text, so "a\rb\r" stays one piece. A feed at the end opens no further empty line, and
  // a rest without a feed counts as a line.
  const Case cases[] = {
      {"one\n", {"one"}},
      {"one\r\ntwo\n", {"one", "two"}},
      {"piece", {"piece"}},
      {"a\rb\r", {"a\rb\r"}},
      {"\n\nx", {"", "", "x"}},
      {"", {}},
  };
  for (const auto& test : cases) EXPECT_EQ(split_lines(test.payload), test.lines) << test.payload;
}

TEST(OutputTail, KeepsTheLastFortyLinesOldestFirst) {
  OutputTail tail;
  EXPECT_EQ(tail.joined(), "");
  std::string expected;
  for (int i = 1; i <= 41; ++i) {
    tail.push("line " + std::to_string(i));
    if (i >= 2) expected += (i > 2 ? "\n" : "") + std::string("line ") + std::to_string(i);
  }
  EXPECT_EQ(tail.joined(), expected);
}

TEST(ExitReason, Table) {
  OutputTail empty, two;
  two.push("first");
  two.push("  second ");
  struct Case {
    platform::Terminated terminated;
    const OutputTail* tail;
    std::string reason;
  };
  // The first line ends with a feed even when the tail is empty; tail lines follow joined by
  // feeds, their spaces kept and no feed after the last.
  const Case cases[] = {
      {{0, std::nullopt}, &empty, "sidecar exited code=Some(0) signal=None\n"},
      {{-1073741819, std::nullopt}, &two, "sidecar exited code=Some(-1073741819) signal=None\nfirst\n  second "},
      {{std::nullopt, 9}, &two, "sidecar exited code=None signal=Some(9)\nfirst\n  second "},
  };
  for (const auto& test : cases) EXPECT_EQ(exit_reason(test.terminated, *test.tail), test.reason);
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::open_main_window(shell); }

  // Brings the backend into a state through its own events.
  void drive(const std::vector<BackendEvent>& events) {
    for (const auto& event : events) EXPECT_TRUE(backend.transition(event).has_value());
  }

  testing::RecordingShell shell;
  LogCapture log;
  Backend backend{log, kStopGrace};
  // The supervisor works on the members above, as a crash reported through it shows in backend.
  // They are declared first because members are built in order of declaration and destroyed in
  // reverse.
  Supervisor supervisor{shell, log, backend, testing::main_window_spec().label, testing::stand_in_dir()};
};

TEST_F(ShellTest, ShowFailureCallsThePageFunctionWithAJsonLiteral) {
  show_failure(supervisor, "line \"one\"\n\ttwo \\ \x01 é");
  EXPECT_EQ(shell.scripts(), (std::vector<std::pair<std::string, std::string>>{
                                  {"main", R"(window.tsyFailed && window.tsyFailed("line \"one\"\n\ttwo \\ \u0001 é"))"}}));
}

TEST_F(ShellTest, ShowFailureWithoutMainWindowDoesNothing) {
  shell.request_close("main");
  show_failure(supervisor, "x");
  EXPECT_TRUE(shell.scripts().empty());
}

TEST_F(ShellTest, ReportCrashWhileStartingShowsTheReason) {
  drive({Launch{}});
  report_crash(supervisor, "sidecar exited code=Some(1) signal=None\n");
  EXPECT_EQ(backend.snapshot(), BackendState(Failed{"sidecar exited code=Some(1) signal=None\n"}));
  EXPECT_EQ(log.records(),
            (std::vector<LogRecord>{{"backend", "crashed", "sidecar exited code=Some(1) signal=None\n"}}));
  ASSERT_EQ(shell.scripts().size(), 1u);
  EXPECT_EQ(shell.scripts()[0].second,
            R"(window.tsyFailed && window.tsyFailed("sidecar exited code=Some(1) signal=None\n"))");
}

TEST_F(ShellTest, ReportCrashAfterShutdownIsRefusedAndShowsNothing) {
  drive({Launch{}, Shutdown{}});
  report_crash(supervisor, "gone");
  // The report is logged first and then the rejection, so a refused crash leaves two records. The
  // refusal also keeps the reason from reaching the page, although the main window is open.
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{
                               {"backend", "crashed", "gone"},
                               {"backend", "crashed",
                                R"(rejected by the state machine: illegal transition: Stopped received Crashed { reason: "gone" })"},
                           }));
  EXPECT_TRUE(shell.scripts().empty());
}

TEST_F(ShellTest, WatchdogReportsATimeoutWhileStarting) {
  drive({Launch{}});
  startup_watchdog(supervisor);
  const std::string reason =
      "startup timed out (still not listening after 60s). The backend process is alive but never announced an "
      "address.";
  EXPECT_EQ(backend.snapshot(), BackendState(Failed{reason}));
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"backend", "crashed", reason}}));
  EXPECT_EQ(shell.scripts().size(), 1u);
}

TEST_F(ShellTest, WatchdogDoesNothingOnceReadyFailedOrStopped) {
  const std::vector<BackendEvent> histories[] = {
      {Launch{}, Served{"http://127.0.0.1:1/"}},
      {Launch{}, Crashed{"x"}},
      {Launch{}, Shutdown{}},
  };
  for (const auto& history : histories) {
    Backend local(log, kStopGrace);
    for (const auto& event : history) ASSERT_TRUE(local.transition(event).has_value());
    auto before = local.snapshot();
    startup_watchdog({shell, log, local, testing::main_window_spec().label, testing::stand_in_dir()});
    EXPECT_EQ(local.snapshot(), before);
  }
  // Shell and log are shared by the three passes, so checking them once after the loop covers
  // every history.
  EXPECT_TRUE(shell.scripts().empty());
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace tsy::backend
