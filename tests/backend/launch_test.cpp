// Launches with the stand-in runtime as a real child process: readiness, navigation, crash
// reports, shutdown and their event-log records.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "backend/launch.h"
#include "backend/readiness.h"
#include "test_helpers.h"
#include "util/text_form.h"

namespace tsy::backend {
namespace {
namespace fs = std::filesystem;
using testing::GatedShell;
using testing::Layout;
using testing::LogCapture;
using testing::LogRecord;
using Scripts = std::vector<std::pair<std::string, std::string>>;

std::string failure_script(const std::string& text) {
  return "window.tsyFailed && window.tsyFailed(" + json_string_literal(text) + ")";
}

// One shell process: a recording shell with the main window open and a shipped layout.
// The watchdog sleeps until the test releases it.
struct Session {
  explicit Session(std::shared_ptr<GatedShell> gated = std::make_shared<GatedShell>()) : shell(std::move(gated)) {
    layout.point(*shell);
    testing::open_main_window(*shell);
  }
  ~Session() { finish(); }

  void launch(const std::string& steps) {
    layout.script(steps);
    launch_backend(app, testing::stand_in_dir());
  }

  // Stops the runtime and waits until every task has ended.
  void finish() {
    shutdown_backend(app);
    shell->release_sleepers();
    shell->wait_for_tasks();
  }

  // Waits for the crash report of the runtime's exit, then lets the tasks end.
  std::string crash_reason() {
    EXPECT_TRUE(log.wait_for("backend", "crashed")) << "no crash was reported";
    shell->release_sleepers();
    shell->wait_for_tasks();
    auto crashed = log.records("backend", "crashed");
    return crashed.empty() ? "" : crashed.front().result;
  }

  std::optional<BackendState> state() { return shell->state<Backend>()->snapshot(); }

  // Records other than those of seeding and the spawn.
  std::vector<LogRecord> watch_records() const {
    std::vector<LogRecord> records;
    for (auto& record : log.records()) {
      if (record.what != "seed-profile" && record.what != "spawn") records.push_back(record);
    }
    return records;
  }

  std::shared_ptr<GatedShell> shell;
  platform::App app = shell;
  Layout layout;
  LogCapture log;
};

std::string flood_tail(int last, int count) {
  std::string tail;
  for (int i = last - count + 1; i <= last; ++i) tail += "flood line " + std::to_string(i) + (i < last ? "\n" : "");
  return tail;
}

TEST(Launch, AnnouncementNavigatesAndShutdownKillsTheRuntime) {
  Session session;
  session.launch("stderr booting\nstdout tsy web: http://127.0.0.1:4321/\nhang\n");
  ASSERT_TRUE(session.log.wait_for("window", "navigate"));
  EXPECT_EQ(session.shell->navigations(), (Scripts{{"main", "http://127.0.0.1:4321/"}}));
  EXPECT_EQ(session.state(), BackendState(Ready{"http://127.0.0.1:4321/"}));

  shutdown_backend(session.app);
  shutdown_backend(session.app);
  shutdown_backend(session.app);
  std::string reason = session.crash_reason();
  EXPECT_EQ(reason, "sidecar exited code=None signal=Some(9)\nbooting");

  auto records = session.log.records();
  ASSERT_EQ(records.size(), 9u);
  EXPECT_EQ(records[0].what, "seed-profile");
  EXPECT_EQ(records[1], (LogRecord{"backend", "spawn", "entry=" + session.layout.entry.string()}));
  EXPECT_EQ(std::vector(records.begin() + 2, records.begin() + 5),
            (std::vector<LogRecord>{
                {"backend", "ready", "http://127.0.0.1:4321/"},
                {"window", "navigate", "http://127.0.0.1:4321/ ok=true"},
                {"backend", "shutdown", "killed: true"},
            }));
  // The watcher reports the kill on its own thread, so its two records may come before,
  // between or after the two later shutdowns; each sequence keeps its own order.
  std::vector<LogRecord> shutdowns, crashes;
  for (auto it = records.begin() + 5; it != records.end(); ++it) {
    (it->what == "shutdown" ? shutdowns : crashes).push_back(*it);
  }
  EXPECT_EQ(shutdowns,
            (std::vector<LogRecord>{{"backend", "shutdown", "no child"}, {"backend", "shutdown", "no child"}}));
  EXPECT_EQ(crashes, (std::vector<LogRecord>{
                         {"backend", "crashed", reason},
                         {"backend", "crashed",
                          "rejected by the state machine: illegal transition: Stopped received Crashed { reason: " +
                              debug_quote(reason) + " }"},
                     }));
  EXPECT_TRUE(session.shell->scripts().empty()) << "a refused crash shows nothing";
}

TEST(Launch, RuntimeGetsItsSevenArgumentsAndEnvironment) {
  Session session;
  // Up to date except the missing patch file.
  testing::write_file(session.layout.profile / "settings.yml", "theme: system\n");
  fs::path record = session.layout.root / "record";
  session.launch("record " + record.string() + "\nhang\n");
  ASSERT_TRUE(session.log.wait_for("backend", "spawn"));
  for (int i = 0; i < 3000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string text = testing::read_file(record);
  EXPECT_NE(text.find("\narg " + session.layout.entry.string() +
                      "\narg --profile\narg desktop\narg --host\narg 127.0.0.1\narg --port\narg 0\n" +
                      "env TSY_HOME=" + session.layout.home.string() + "\nenv TSY_TELEMETRY_DISABLED=1\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(session.log.records("home", "seed-profile"),
            (std::vector<LogRecord>{{"home", "seed-profile",
                                     "home=" + session.layout.home.string() + " written=[\"cordis.patch.yml\"]"}}));
}

TEST(Launch, ExitBeforeAnnouncementShowsTheReason) {
  std::string forty_one, tail_two_to_41;
  for (int i = 1; i <= 41; ++i) {
    forty_one += "stdout line " + std::to_string(i) + "\nstderr \\t \n";
    if (i >= 2) tail_two_to_41 += "line " + std::to_string(i) + (i < 41 ? "\n" : "");
  }
  struct Case {
    std::string name, steps, reason;
  };
  const Case cases[] = {
      // Lines of one stream keep their order; the two pipes have no order between them.
      {"noise and blank lines", "stderr noise one\nstderr   \nstderr  noise two \\r\nexit 3\n",
       "sidecar exited code=Some(3) signal=None\nnoise one\n noise two "},
      {"immediate exit with code 0", "exit 0\n", "sidecar exited code=Some(0) signal=None\n"},
      {"invalid UTF-8", "stdout bad \\xff\\xfe bytes \\xe2\\x82\nexit 1\n",
       "sidecar exited code=Some(1) signal=None\nbad \uFFFD\uFFFD bytes \uFFFD"},
      {"41 lines and blanks", forty_one + "exit 1\n", "sidecar exited code=Some(1) signal=None\n" + tail_two_to_41},
      {"lines that are no announcement",
       "stdout TSY WEB: http://127.0.0.1:1/\nstdout tsy web: ftp://127.0.0.1:1/\nstdout note tsy web: "
       "http://127.0.0.1:1/\nraw-stdout tsy web:\nexit 1\n",
       "sidecar exited code=Some(1) signal=None\nTSY WEB: http://127.0.0.1:1/\ntsy web: ftp://127.0.0.1:1/\nnote "
       "tsy web: http://127.0.0.1:1/\ntsy web:"},
      {"killed by a signal", "stdout dying\nkill-self 15\n", "sidecar exited code=None signal=Some(15)\ndying"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Session session;
    session.launch(test.steps);
    std::string reason = session.crash_reason();
    EXPECT_EQ(reason, test.reason);
    EXPECT_EQ(session.watch_records(), (std::vector<LogRecord>{{"backend", "crashed", test.reason}}));
    EXPECT_EQ(session.shell->scripts(), (Scripts{{"main", failure_script(test.reason)}}));
    EXPECT_EQ(session.state(), BackendState(Failed{test.reason}));
    EXPECT_TRUE(session.shell->navigations().empty());
  }
}

TEST(Launch, AnnounceFormsReachTheWindow) {
  struct Case {
    std::string line, address, href;
  };
  const Case cases[] = {
      {"tsy web: http://127.0.0.1:4321/", "http://127.0.0.1:4321/", "http://127.0.0.1:4321/"},
      {" \\t tsy web: \\t https://127.0.0.1:4321/app \\t", "https://127.0.0.1:4321/app", "https://127.0.0.1:4321/app"},
      {"tsy web:http://127.0.0.1:4321", "http://127.0.0.1:4321", "http://127.0.0.1:4321/"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.line);
    Session session;
    session.launch("stderr " + test.line + "\nhang\n");
    ASSERT_TRUE(session.log.wait_for("window", "navigate"));
    EXPECT_EQ(session.shell->navigations(), (Scripts{{"main", test.href}}));
    EXPECT_EQ(session.watch_records(), (std::vector<LogRecord>{{"backend", "ready", test.address},
                                                               {"window", "navigate", test.address + " ok=true"}}));
  }
}

TEST(Launch, BareSchemeIsReadyButCannotNavigate) {
  Session session;
  session.launch("stdout tsy web: http://\nhang\n");
  ASSERT_TRUE(session.log.wait_for("window", "navigate"));
  session.shell->release_sleepers();  // the watchdog finds the state Ready and does nothing
  auto records = session.watch_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (LogRecord{"backend", "ready", "http://"}));
  EXPECT_TRUE(records[1].result.starts_with("invalid url http://: ")) << records[1].result;
  EXPECT_TRUE(session.shell->navigations().empty());
  EXPECT_EQ(session.state(), BackendState(Ready{"http://"}));
  session.finish();
  EXPECT_TRUE(session.shell->scripts().empty()) << "the watchdog stayed silent";
}

TEST(Launch, MissingMainWindowIsLogged) {
  Session session;
  session.shell->request_close("main");
  session.launch("stdout tsy web: http://127.0.0.1:9/\nhang\n");
  ASSERT_TRUE(session.log.wait_for("window", "navigate"));
  EXPECT_EQ(session.watch_records(), (std::vector<LogRecord>{{"backend", "ready", "http://127.0.0.1:9/"},
                                                             {"window", "navigate", "main window not found"}}));
}

TEST(Launch, RefusedNavigationIsLoggedFalse) {
  Session session;
  session.shell->accept_navigation = false;
  session.launch("stdout tsy web: http://127.0.0.1:9/\nhang\n");
  ASSERT_TRUE(session.log.wait_for("window", "navigate"));
  EXPECT_EQ(session.log.records("window", "navigate"),
            (std::vector<LogRecord>{{"window", "navigate", "http://127.0.0.1:9/ ok=false"}}));
}

TEST(Launch, SecondAnnouncementIsRefused) {
  Session session;
  session.launch("stdout tsy web: http://127.0.0.1:1/\nstdout tsy web: http://127.0.0.1:2/\nhang\n");
  ASSERT_TRUE(session.log.wait_for(
      [](const LogRecord& record) { return record.what == "ready" && record.result.starts_with("rejected"); }));
  EXPECT_EQ(session.watch_records(),
            (std::vector<LogRecord>{
                {"backend", "ready", "http://127.0.0.1:1/"},
                {"window", "navigate", "http://127.0.0.1:1/ ok=true"},
                {"backend", "ready",
                 R"(rejected: illegal transition: Ready { url: "http://127.0.0.1:1/" } received Served { url: "http://127.0.0.1:2/" })"},
            }));
  EXPECT_EQ(session.shell->navigations().size(), 1u);
}

TEST(Launch, LongLinesAndFloodsKeepEveryRecord) {
  struct Case {
    std::string name, steps, tail;
  };
  const Case cases[] = {
      {"a 10 MiB line", "long 10485760\nstdout tsy web: http://127.0.0.1:5/\nexit 4\n",
       std::string(8192, 'x') + " [… 10477568 bytes cut]"},
      {"a flood of lines", "flood 20000\nstdout tsy web: http://127.0.0.1:5/\nexit 4\n", flood_tail(20000, 40)},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Session session;
    session.launch(test.steps);
    std::string reason = session.crash_reason();
    EXPECT_EQ(reason, "sidecar exited code=Some(4) signal=None\n" + test.tail);
    EXPECT_EQ(session.watch_records(), (std::vector<LogRecord>{
                                           {"backend", "ready", "http://127.0.0.1:5/"},
                                           {"window", "navigate", "http://127.0.0.1:5/ ok=true"},
                                           {"backend", "crashed", reason},
                                       }));
    // The crash after the navigation still calls the failure display (in the backend's page).
    EXPECT_EQ(session.shell->scripts(), (Scripts{{"main", failure_script(reason)}}));
  }
}

TEST(Launch, SilentRuntimeTimesOut) {
  Session session;
  session.launch("hang\n");
  ASSERT_TRUE(session.log.wait_for("backend", "spawn"));
  session.shell->release_sleepers();
  ASSERT_TRUE(session.log.wait_for("backend", "crashed"));
  const std::string reason =
      "startup timed out (still not listening after 60s). The backend process is alive but never announced an "
      "address.";
  EXPECT_EQ(session.shell->sleeps(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(60)});
  EXPECT_EQ(session.shell->scripts(), (Scripts{{"main", failure_script(reason)}}));
  EXPECT_EQ(session.state(), BackendState(Failed{reason}));

  // The runtime was left running; the shutdown kills it and its exit is only logged.
  session.finish();
  auto records = session.watch_records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], (LogRecord{"backend", "crashed", reason}));
  EXPECT_EQ(records[1], (LogRecord{"backend", "shutdown", "killed: true"}));
  EXPECT_EQ(records[2], (LogRecord{"backend", "crashed", "sidecar exited code=None signal=Some(9)\n"}));
  EXPECT_TRUE(records[3].result.starts_with("rejected by the state machine: illegal transition: Stopped received"));
  EXPECT_EQ(session.shell->scripts().size(), 1u);
}

// A shell that is shut down while the launch asks it for the data directory, that is after
// Launch and before the attach.
class ShutdownDuringLaunchShell : public GatedShell {
 public:
  std::expected<std::filesystem::path, std::string> app_data_dir() override {
    if (auto backend = state<Backend>()) backend->shutdown();
    return GatedShell::app_data_dir();
  }
};

TEST(Launch, ShutdownBeforeAttachLeavesTheRuntimeAloneAndStartsNoTask) {
  Session session(std::make_shared<ShutdownDuringLaunchShell>());
  fs::path record = session.layout.root / "record";
  session.launch("record " + record.string() + "\nhang\n");
  session.shell->wait_for_tasks();
  EXPECT_TRUE(session.shell->sleeps().empty()) << "no watchdog";

  auto records = session.log.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (LogRecord{"backend", "shutdown", "no child"}));
  EXPECT_EQ(records[1].what, "seed-profile");
  EXPECT_EQ(records[2], (LogRecord{"backend", "attach",
                                   "already shut down, reaping the process: illegal transition: Stopped received Attached"}));

  for (int i = 0; i < 3000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string text = testing::read_file(record);
  ASSERT_TRUE(text.starts_with("pid "));
  int pid = std::stoi(text.substr(4));
  EXPECT_EQ(::kill(pid, 0), 0) << "the refused runtime is not terminated";
  ::kill(pid, SIGKILL);
}

TEST(Launch, PoisonedShutdownStillKillsTheRuntime) {
  Session session;
  session.launch("stdout tsy web: http://127.0.0.1:7/\nhang\n");
  ASSERT_TRUE(session.log.wait_for("window", "navigate"));
  BackendProbe::fail_inside(*session.shell->state<Backend>());
  shutdown_backend(session.app);
  ASSERT_TRUE(session.log.wait_for("backend", "crashed"));
  session.shell->release_sleepers();
  session.shell->wait_for_tasks();
  const std::string poisoned = "poisoned lock: another task failed inside";
  auto records = session.watch_records();
  EXPECT_EQ(std::vector(records.begin() + 2, records.end()),
            (std::vector<LogRecord>{
                {"backend", "shutdown", "rejected by the state machine: " + poisoned},
                {"backend", "shutdown", "lock poisoned, taking the handle anyway"},
                {"backend", "shutdown", "killed: true"},
                {"backend", "crashed", "sidecar exited code=None signal=Some(9)\n"},
                {"backend", "crashed", "rejected by the state machine: " + poisoned},
            }));
}

}  // namespace
}  // namespace tsy::backend
