// Launches with the stand-in runtime as a real child process: readiness, navigation, crash
// reports, shutdown and their event-log records. The watcher runs on a thread of its own;
// the watchdog only runs when a test moves the shell's clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/lifecycle.h"
#include "backend/launch.h"
#include "backend/readiness.h"
#include "child_program.h"
#include "platform_forms.h"
#include "test_helpers.h"
#include "test_process.h"
#include "util/path_text.h"
#include "util/text_form.h"

namespace tsy::backend {
namespace {
namespace fs = std::filesystem;
using testing::Layout;
using testing::LogCapture;
using testing::LogRecord;
using testing::RecordingShell;
using Records = std::vector<LogRecord>;
using Scripts = std::vector<std::pair<std::string, std::string>>;

const std::string kTimedOut =
    "startup timed out (still not listening after 60s). The backend process is alive but never announced an "
    "address.";

std::string failure_script(const std::string& text) {
  return "window.tsyFailed && window.tsyFailed(" + json_string_literal(text) + ")";
}

// The watcher's refusal of a crash report once the backend has been shut down.
std::string refused_crash(const std::string& reason) {
  return "rejected by the state machine: illegal transition: Stopped received Crashed { reason: " +
         debug_quote(reason) + " }";
}

bool is_rejected_crash(const LogRecord& record) {
  return record.what == "crashed" && record.result.starts_with("rejected");
}

// `records` without those of `who` and `what`.
Records without(const Records& records, const std::string& who, const std::string& what) {
  Records rest;
  for (const auto& record : records) {
    if (record.who != who || record.what != what) rest.push_back(record);
  }
  return rest;
}

// One shell process: a recording shell with the main window open, a shipped layout, the
// log and the backend. Ending it shuts the backend down, which ends the watcher, and then
// joins the watcher's thread.
struct Session {
  explicit Session(std::unique_ptr<RecordingShell> owned = std::make_unique<RecordingShell>(),
                   fs::path runtime_dir = testing::stand_in_dir())
      : shell_owner(std::move(owned)), runtime_dir(std::move(runtime_dir)) {
    layout.point(shell);
    testing::open_main_window(shell);
  }
  ~Session() { backend.shutdown(); }

  // Launches as the program does and starts the watcher on its own thread.
  void launch(const std::string& steps) {
    layout.script(steps);
    launch_backend(supervisor);
    shell.start_tasks_on_threads();
  }

  // Waits for the crash report of the runtime's exit and the failure display the watcher
  // shows after it; gives the reason.
  std::string crash_reason() {
    EXPECT_TRUE(log.wait_for("backend", "crashed")) << "no crash was reported";
    EXPECT_TRUE(testing::wait_until([&] { return !shell.scripts().empty(); })) << "no failure was shown";
    auto crashed = log.records("backend", "crashed");
    return crashed.empty() ? "" : crashed.front().result;
  }

  std::optional<BackendState> state() { return backend.snapshot(); }

  // The records but the one that says how the runtime's tree is held, which only a machine
  // that gives the keeper no PID namespace writes (with a test of its own below; the
  // spawner's tests show that there is no such note where it has one).
  Records records() const { return without(log.records(), "backend", "contain"); }

  // Records other than those of seeding and the spawn.
  Records watch_records() const { return without(without(records(), "home", "seed-profile"), "backend", "spawn"); }

  Layout layout;
  LogCapture log;
  Backend backend{log, kStopGrace};
  std::unique_ptr<RecordingShell> shell_owner;  // destroyed first: joins the watcher
  RecordingShell& shell = *shell_owner;
  fs::path runtime_dir;
  Supervisor supervisor{shell, log, backend, testing::main_window_spec().label, runtime_dir};
};

std::string flood_tail(int last, int count) {
  std::string tail;
  for (int i = last - count + 1; i <= last; ++i)
    tail += "flood line " + std::to_string(i) + (i < last ? "\n" : "");
  return tail;
}

TEST(Launch, AnnouncementNavigatesAndShutdownKillsTheRuntime) {
  Session session;
  session.launch("stderr booting\nstdout tsy web: http://127.0.0.1:4321/\nhang\n");
  ASSERT_TRUE(session.log.wait_for("window", "navigate"));
  EXPECT_EQ(session.shell.navigations(), (Scripts{{"main", "http://127.0.0.1:4321/"}}));
  EXPECT_EQ(session.state(), BackendState(Ready{"http://127.0.0.1:4321/"}));

  session.backend.shutdown();
  session.backend.shutdown();
  session.backend.shutdown();
  // Refusing the exit's crash report is the watcher's last step.
  ASSERT_TRUE(session.log.wait_for(is_rejected_crash));
  const std::string reason = testing::stopped_reason() + "booting";

  // The launch logs before the watcher starts; after that the shutdowns (this thread) and
  // the watcher (its own) write side by side, each in its own order.
  auto records = session.records();
  ASSERT_EQ(records.size(), 9u);
  EXPECT_EQ(records[0].what, "seed-profile");
  EXPECT_EQ(records[1], (LogRecord{"backend", "spawn", "entry=" + path_text(session.layout.entry)}));
  EXPECT_EQ(LogCapture::only(records, "backend", "shutdown"), (Records{
                                                                  {"backend", "shutdown", "killed: true"},
                                                                  {"backend", "shutdown", "no child"},
                                                                  {"backend", "shutdown", "no child"},
                                                              }));
  EXPECT_EQ(without(session.watch_records(), "backend", "shutdown"),
            (Records{
                {"backend", "ready", "http://127.0.0.1:4321/"},
                {"window", "navigate", "http://127.0.0.1:4321/ ok=true"},
                {"backend", "crashed", reason},
                {"backend", "crashed", refused_crash(reason)},
            }));
  EXPECT_TRUE(session.shell.scripts().empty()) << "a refused crash shows nothing";
}

// Where the keeper has no PID namespace (turned off here, as hardened kernels and containers
// refuse one), the launch says how the runtime's tree is held instead, once, after the spawn;
// with a namespace there is no such record (the test above).
TEST(Launch, HowTheTreeIsHeldWithoutAPidNamespaceIsRecordedOnce) {
  if (*testing::kNoNamespaceSwitch == '\0') GTEST_SKIP() << "a Job Object holds the tree here, with no keeper";
  const testing::ScopedEnv no_namespace(testing::kNoNamespaceSwitch, "1");
  Session session;
  session.launch("stdout tsy web: http://127.0.0.1:4321/\nhang\n");
  ASSERT_TRUE(session.log.wait_for("window", "navigate"));
  session.backend.shutdown();
  ASSERT_TRUE(session.log.wait_for(is_rejected_crash));

  const auto records = session.log.records();
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[1].what, "spawn");
  EXPECT_EQ(records[2].what, "contain");
  const auto held = LogCapture::only(records, "backend", "contain");
  ASSERT_EQ(held.size(), 1u);
  // Held in a cgroup where this user may make one, else by the subreaper alone (the
  // spawner's tests show each form exactly).
  const std::string lost = "no PID namespace (turned off by TSY_KEEPER_NO_PID_NAMESPACE)";
  EXPECT_TRUE(held[0].result.starts_with(lost + ": holding the runtime's processes in the cgroup /") ||
              (held[0].result.starts_with(lost + " and no cgroup (") &&
               held[0].result.ends_with("): holding the runtime's processes as their subreaper only, so a killed "
                                        "keeper leaves them running")))
      << held[0].result;
}

// The demo backend on the runtime the program ships (Node.js), from the stage: the profile
// seeded into a data folder whose name is not ASCII, the address announced and navigated
// to, and the runtime gone with the shutdown (its output ends only when it has).
TEST(Launch, TheDemoBackendOnTheShippedRuntimeComesUpAndEndsWithTheShutdown) {
  Session session(std::make_unique<RecordingShell>(), path_from_text(TSY_STAGE_DIR));
  fs::copy(session.runtime_dir / "backend", session.layout.resource / "backend",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const fs::path data = session.layout.root.path() / path_from_text("Zoë Ångström");
  session.shell.app_data_dir_result = data;
  launch_backend(session.supervisor);
  session.shell.start_tasks_on_threads();

  ASSERT_TRUE(session.log.wait_for("window", "navigate")) << ::testing::PrintToString(session.log.records());
  const auto navigations = session.shell.navigations();
  ASSERT_EQ(navigations.size(), 1u);
  EXPECT_TRUE(navigations[0].second.starts_with("http://127.0.0.1:")) << navigations[0].second;
  for (const char* file : {"settings.yml", "cordis.patch.yml", "welcome.md"}) {
    EXPECT_TRUE(fs::is_regular_file(data / "tsy-home" / "profiles" / "desktop" / file)) << file;
  }

  session.backend.shutdown();
  ASSERT_TRUE(session.log.wait_for(is_rejected_crash));
  EXPECT_EQ(LogCapture::only(session.log.records(), "backend", "shutdown"),
            (Records{{"backend", "shutdown", "killed: true"}}));
}

// The shipped runtime with scripts of its own: an exit before the announcement reports its
// code and last lines, and a runtime that never announces times out and ends with the
// shutdown.
TEST(Launch, TheShippedRuntimeThatExitsOrStaysSilentIsReported) {
  {
    SCOPED_TRACE("exit");
    Session session(std::make_unique<RecordingShell>(), path_from_text(TSY_STAGE_DIR));
    session.launch("console.error('the data folder is locked');\nconsole.error('giving up');\nprocess.exit(3);\n");
    const std::string reason = "sidecar exited code=Some(3) signal=None\nthe data folder is locked\ngiving up";
    EXPECT_EQ(session.crash_reason(), reason);
    EXPECT_EQ(session.shell.scripts(), (Scripts{{"main", failure_script(reason)}}));
  }
  {
    SCOPED_TRACE("silence");
    Session session(std::make_unique<RecordingShell>(), path_from_text(TSY_STAGE_DIR));
    session.launch("setInterval(() => {}, 1000);\n");
    ASSERT_TRUE(testing::wait_until([&] { return !session.shell.timers().empty(); }));
    session.shell.advance(kStartupTimeout);
    EXPECT_EQ(session.state(), BackendState(Failed{kTimedOut}));
    session.backend.shutdown();
    ASSERT_TRUE(session.log.wait_for(is_rejected_crash));
    EXPECT_EQ(LogCapture::only(session.log.records(), "backend", "shutdown"),
              (Records{{"backend", "shutdown", "killed: true"}}));
  }
}

TEST(Launch, RuntimeGetsItsSevenArgumentsAndEnvironment) {
  Session session;
  // Up to date except the missing patch file.
  testing::write_file(session.layout.profile / "settings.yml", "theme: system\n");
  fs::path record = session.layout.root / "record";
  session.launch("record " + path_text(record) + "\nhang\n");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(record); }));  // written atomically
  std::string text = testing::read_file(record);
  EXPECT_NE(text.find("\narg " + path_text(session.layout.entry) +
                      "\narg --profile\narg desktop\narg --host\narg 127.0.0.1\narg --port\narg 0\n" +
                      "env TSY_HOME=" + path_text(session.layout.home) + "\nenv TSY_TELEMETRY_DISABLED=1\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(session.log.records("home", "seed-profile"),
            (Records{{"home", "seed-profile",
                      "home=" + path_text(session.layout.home) + " written=[\"cordis.patch.yml\"]"}}));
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
      {"41 lines and blanks", forty_one + "exit 1\n",
       "sidecar exited code=Some(1) signal=None\n" + tail_two_to_41},
      {"lines that are no announcement",
       "stdout TSY WEB: http://127.0.0.1:1/\nstdout tsy web: ftp://127.0.0.1:1/\nstdout note tsy web: "
       "http://127.0.0.1:1/\nraw-stdout tsy web:\nexit 1\n",
       "sidecar exited code=Some(1) signal=None\nTSY WEB: http://127.0.0.1:1/\ntsy web: "
       "ftp://127.0.0.1:1/\nnote "
       "tsy web: http://127.0.0.1:1/\ntsy web:"},
      {testing::abnormal_end().name, testing::abnormal_end().steps, testing::abnormal_end().reason},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Session session;
    session.launch(test.steps);
    std::string reason = session.crash_reason();
    EXPECT_EQ(reason, test.reason);
    EXPECT_EQ(session.watch_records(), (Records{{"backend", "crashed", test.reason}}));
    EXPECT_EQ(session.shell.scripts(), (Scripts{{"main", failure_script(test.reason)}}));
    EXPECT_EQ(session.state(), BackendState(Failed{test.reason}));
    EXPECT_TRUE(session.shell.navigations().empty());
  }
}

TEST(Launch, AnnounceFormsReachTheWindow) {
  struct Case {
    std::string line, address, href;
  };
  const Case cases[] = {
      {"tsy web: http://127.0.0.1:4321/", "http://127.0.0.1:4321/", "http://127.0.0.1:4321/"},
      {" \\t tsy web: \\t https://127.0.0.1:4321/app \\t", "https://127.0.0.1:4321/app",
       "https://127.0.0.1:4321/app"},
      {"tsy web:http://127.0.0.1:4321", "http://127.0.0.1:4321", "http://127.0.0.1:4321/"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.line);
    Session session;
    session.launch("stderr " + test.line + "\nhang\n");
    ASSERT_TRUE(session.log.wait_for("window", "navigate"));
    EXPECT_EQ(session.shell.navigations(), (Scripts{{"main", test.href}}));
    EXPECT_EQ(session.watch_records(), (Records{{"backend", "ready", test.address},
                                                {"window", "navigate", test.address + " ok=true"}}));
  }
}

TEST(Launch, BareSchemeIsReadyButCannotNavigate) {
  Session session;
  session.launch("stdout tsy web: http://\nhang\n");
  ASSERT_TRUE(session.log.wait_for("window", "navigate"));
  session.shell.advance(kStartupTimeout);  // the watchdog finds the state Ready and does nothing
  auto records = session.watch_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (LogRecord{"backend", "ready", "http://"}));
  EXPECT_TRUE(records[1].result.starts_with("invalid url http://: ")) << records[1].result;
  EXPECT_TRUE(session.shell.navigations().empty());
  EXPECT_EQ(session.state(), BackendState(Ready{"http://"}));
  EXPECT_TRUE(session.shell.scripts().empty()) << "the watchdog stayed silent";
}

TEST(Launch, MissingMainWindowIsLogged) {
  Session session;
  session.shell.request_close("main");
  session.launch("stdout tsy web: http://127.0.0.1:9/\nhang\n");
  ASSERT_TRUE(session.log.wait_for("window", "navigate"));
  EXPECT_EQ(session.watch_records(), (Records{{"backend", "ready", "http://127.0.0.1:9/"},
                                              {"window", "navigate", "main window not found"}}));
}

TEST(Launch, RefusedNavigationIsLoggedFalse) {
  Session session;
  session.shell.accept_navigation = false;
  session.launch("stdout tsy web: http://127.0.0.1:9/\nhang\n");
  ASSERT_TRUE(session.log.wait_for("window", "navigate"));
  EXPECT_EQ(session.log.records("window", "navigate"),
            (Records{{"window", "navigate", "http://127.0.0.1:9/ ok=false"}}));
}

TEST(Launch, SecondAnnouncementIsRefused) {
  Session session;
  session.launch("stdout tsy web: http://127.0.0.1:1/\nstdout tsy web: http://127.0.0.1:2/\nhang\n");
  ASSERT_TRUE(session.log.wait_for([](const LogRecord& record) {
    return record.what == "ready" && record.result.starts_with("rejected");
  }));
  EXPECT_EQ(
      session.watch_records(),
      (Records{
          {"backend", "ready", "http://127.0.0.1:1/"},
          {"window", "navigate", "http://127.0.0.1:1/ ok=true"},
          {"backend", "ready",
           R"(rejected: illegal transition: Ready { url: "http://127.0.0.1:1/" } received Served { url: "http://127.0.0.1:2/" })"},
      }));
  EXPECT_EQ(session.shell.navigations().size(), 1u);
}

TEST(Launch, LongLinesAndFloodsKeepEveryRecord) {
  struct Case {
    std::string name, steps, tail;
  };
  const Case cases[] = {
      {"a 10 MiB line", "long 10485760\nstdout tsy web: http://127.0.0.1:5/\nexit 4\n",
       std::string(8192, 'x') + " [… 10477568 bytes cut]"},
      {"a flood of lines", "flood 20000\nstdout tsy web: http://127.0.0.1:5/\nexit 4\n",
       flood_tail(20000, 40)},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Session session;
    session.launch(test.steps);
    std::string reason = session.crash_reason();
    EXPECT_EQ(reason, "sidecar exited code=Some(4) signal=None\n" + test.tail);
    EXPECT_EQ(session.watch_records(), (Records{
                                           {"backend", "ready", "http://127.0.0.1:5/"},
                                           {"window", "navigate", "http://127.0.0.1:5/ ok=true"},
                                           {"backend", "crashed", reason},
                                       }));
    // The crash after the navigation still calls the failure display (in the backend's page).
    EXPECT_EQ(session.shell.scripts(), (Scripts{{"main", failure_script(reason)}}));
  }
}

TEST(Launch, SilentRuntimeTimesOut) {
  Session session;
  session.launch("hang\n");
  // The spawn task sets the watchdog once the runtime is attached.
  ASSERT_TRUE(testing::wait_until([&] { return !session.shell.timers().empty(); }));
  EXPECT_EQ(session.shell.timers(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(60)});
  session.shell.advance(kStartupTimeout);
  EXPECT_EQ(session.shell.scripts(), (Scripts{{"main", failure_script(kTimedOut)}}));
  EXPECT_EQ(session.state(), BackendState(Failed{kTimedOut}));

  // The runtime was left running; the shutdown ends it and the watcher only logs its exit.
  session.backend.shutdown();
  ASSERT_TRUE(session.log.wait_for(is_rejected_crash));
  const std::string exited = testing::stopped_reason();
  auto records = session.watch_records();
  EXPECT_EQ(records.size(), 4u);
  EXPECT_EQ(LogCapture::only(records, "backend", "shutdown"),
            (Records{{"backend", "shutdown", "killed: true"}}));
  // The timeout comes before the kill, the exit after it.
  EXPECT_EQ(LogCapture::only(records, "backend", "crashed"),
            (Records{
                {"backend", "crashed", kTimedOut},
                {"backend", "crashed", exited},
                {"backend", "crashed", refused_crash(exited)},
            }));
  EXPECT_EQ(session.shell.scripts().size(), 1u);
}

// A shell that shuts the backend down while the launch asks it for the data directory, that
// is after Launch and before the attach.
class ShutdownDuringLaunchShell : public RecordingShell {
 public:
  Backend* backend = nullptr;
  std::expected<std::filesystem::path, std::string> app_data_dir() override {
    if (backend) backend->shutdown();
    return RecordingShell::app_data_dir();
  }
};

TEST(Launch, ShutdownBeforeAttachLeavesTheRuntimeAloneAndStartsNoTask) {
  auto owned = std::make_unique<ShutdownDuringLaunchShell>();
  auto& shell = *owned;
  Session session(std::move(owned));
  shell.backend = &session.backend;
  fs::path record = session.layout.root / "record";
  session.launch("record " + path_text(record) + "\nhang\n");
  // The spawn task ends at the refused attach, without watching or a watchdog.
  ASSERT_TRUE(session.log.wait_for("backend", "attach"));
  EXPECT_EQ(session.shell.queued(), 0u);
  EXPECT_TRUE(session.shell.timers().empty()) << "no watchdog";

  auto records = session.log.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (LogRecord{"backend", "shutdown", "no child"}));
  EXPECT_EQ(records[1].what, "seed-profile");
  EXPECT_EQ(
      records[2],
      (LogRecord{"backend", "attach",
                 "already shut down, reaping the process: illegal transition: Stopped received Attached"}));

  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(record); }));
  std::string text = testing::read_file(record);
  ASSERT_TRUE(text.starts_with("pid "));
  const int pid = std::stoi(text.substr(4));
  EXPECT_FALSE(testing::PinnedProcess(pid).ended_within(std::chrono::milliseconds(0)))
      << "the refused runtime is not terminated";
  testing::kill_process(pid);
}

// A shell whose tasks start on threads of their own; while held, they wait before they run.
// Joins them at destruction.
class HeldTaskShell : public RecordingShell {
 public:
  ~HeldTaskShell() override {
    release_tasks();
    for (auto& thread : threads_) thread.join();
  }
  void spawn(std::function<void()> task) override {
    std::lock_guard lock(gate_mutex_);
    threads_.emplace_back([this, task = std::move(task)] {
      {
        std::unique_lock lock(gate_mutex_);
        gate_.wait(lock, [this] { return !held_; });
      }
      task();
    });
  }
  void hold_tasks() {
    std::lock_guard lock(gate_mutex_);
    held_ = true;
  }
  void release_tasks() {
    {
      std::lock_guard lock(gate_mutex_);
      held_ = false;
    }
    gate_.notify_all();
  }

 private:
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool held_ = false;
  std::vector<std::thread> threads_;
};

// The program's run handlers over the background stop, with a runtime that ignores the stop
// request. Closing the main window returns before the stop has begun (its task is held), and
// the main loop runs posted work; the exit returns only once the runtime has gone, with the
// records of the three stops in the order they were asked for.
TEST(BackgroundStop, TheMainLoopGoesOnDuringTheStopAndTheExitWaitsForIt) {
  auto owned = std::make_unique<HeldTaskShell>();
  auto& shell = *owned;
  Session session(std::move(owned));
  const fs::path record = session.layout.root / "record";
  session.launch("ignore-term\nrecord " + path_text(record) + "\nstdout tsy web: http://127.0.0.1:7/\nhang\n");
  ASSERT_TRUE(session.log.wait_for("window", "navigate"));
  const std::string text = testing::read_file(record);
  ASSERT_TRUE(text.starts_with("pid "));
  const testing::PinnedProcess runtime(std::stoi(text.substr(4)));
  ASSERT_TRUE(runtime);

  BackgroundStop stop(session.backend, shell);
  const Config config = make_config().value();
  const app::Startup startup{.shell = shell,
                             .log = session.log,
                             .config = config,
                             .hooks = {.stop_backend = [&] { stop.start(); },
                                       .await_backend_stop = [&] { stop.wait(); }}};
  const auto handlers = app::run_handlers(startup);

  shell.hold_tasks();
  handlers.on_close_requested("main");
  EXPECT_EQ(session.state(), BackendState(Ready{"http://127.0.0.1:7/"})) << "the close stopped the backend itself";
  EXPECT_FALSE(runtime.ended_within(std::chrono::milliseconds(0)));
  bool ran = false;
  shell.post([&] { ran = true; });
  shell.run_until_idle();
  EXPECT_TRUE(ran) << "posted work did not run while the stop was due";
  handlers.on_run_event(platform::RunEvent::ExitRequested);

  shell.release_tasks();
  handlers.on_run_event(platform::RunEvent::Exit);
  EXPECT_TRUE(runtime.ended_within(std::chrono::milliseconds(0))) << "the exit did not wait for the stop";
  EXPECT_EQ(session.state(), BackendState(Stopped{}));
  EXPECT_EQ(LogCapture::only(session.log.records(), "backend", "shutdown"), (Records{
                                                                                {"backend", "shutdown", "killed: true"},
                                                                                {"backend", "shutdown", "no child"},
                                                                                {"backend", "shutdown", "no child"},
                                                                            }));
}

TEST(Launch, PoisonedShutdownStillKillsTheRuntime) {
  Session session;
  session.launch("stdout tsy web: http://127.0.0.1:7/\nhang\n");
  ASSERT_TRUE(session.log.wait_for("window", "navigate"));
  BackendProbe::fail_inside(session.backend);
  session.backend.shutdown();
  ASSERT_TRUE(session.log.wait_for(is_rejected_crash));
  const std::string poisoned = "poisoned lock: another task failed inside";
  // The shutdown and the watcher's report of the exit write side by side.
  auto records = session.watch_records();
  EXPECT_EQ(LogCapture::only(records, "backend", "shutdown"),
            (Records{
                {"backend", "shutdown", "rejected by the state machine: " + poisoned},
                {"backend", "shutdown", "lock poisoned, taking the handle anyway"},
                {"backend", "shutdown", "killed: true"},
            }));
  EXPECT_EQ(without(records, "backend", "shutdown"),
            (Records{
                {"backend", "ready", "http://127.0.0.1:7/"},
                {"window", "navigate", "http://127.0.0.1:7/ ok=true"},
                {"backend", "crashed", testing::stopped_reason()},
                {"backend", "crashed", "rejected by the state machine: " + poisoned},
            }));
}

}  // namespace
}  // namespace tsy::backend
