// Start-up, run events, commands and the menu, on the recording shell
// with recording hooks in place of the backend and the updater.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/event_log.h"
#include "app/lifecycle.h"
#include "app/menu.h"
#include "log_capture.h"
#include "recording_shell.h"
#include "temp_dir.h"
#include "test_process.h"

namespace tsy::app {
namespace {

using testing::capture_stderr;
using testing::LogCapture;
using testing::ProcessEnded;
using testing::RecordingShell;

// What the hooks were called with, in order; hooks may run on background tasks.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Gives a copy made under the lock, so a test can go through the entries while a background task
  // adds more.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  // Mutable so that the const reader can lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Records written to standard error while `body` ran, as (who, what, result).
std::vector<std::array<std::string, 3>> records_of(const std::function<void()>& body) {
  std::vector<std::array<std::string, 3>> records;
  std::istringstream lines(capture_stderr(body));
  for (std::string line; std::getline(lines, line);) {
    // Exceptions are switched off: a line that is not JSON gives a discarded value, which is no
    // object and is skipped. Other output on standard error therefore does not disturb the tests.
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object() && record.contains("who")) {
      records.push_back({record["who"], record["what"], record["result"]});
    }
  }
  return records;
}

// Notes how many menus were installed when each window was created.
class MenuNotingShell : public RecordingShell {
 public:
  std::expected<void, std::string> create_window(const platform::WindowSpec& spec,
                                                 platform::CloseRequestHandler on_close_request) override {
    // Counted before the base class creates the window, so the number is what was installed when
    // the request came in.
    menus_at_creation.push_back(menus().size());
    return RecordingShell::create_window(spec, std::move(on_close_request));
  }
  std::vector<std::size_t> menus_at_creation;
};

// The hooks write to the journal and look at the shell through `this`, so they must not be called
// after the fixture is gone.
class LifecycleTest : public ::testing::Test {
 protected:
  Hooks hooks() {
    // Evaluated when a hook runs, not when the hooks are built, so each entry shows how far
    // start-up had come: "launch main=0 menus=1" means one menu and no main window yet.
    auto state = [this] {
      return " main=" + std::to_string(shell_.has_window("main")) + " menus=" + std::to_string(shell_.menus().size());
    };
    // The entries of the stop and check hooks are fixed labels; "manual=1" is part of the text and
    // not read from an argument.
    return {
        .launch_backend = [this, state] { journal_.add("launch" + state()); },
        .stop_backend = [this] { journal_.add("shutdown"); },
        .stop_tasks = [this] { journal_.add("stop tasks"); },
        .await_backend_stop = [this] { journal_.add("await"); },
        .start_updater = [this, state] { journal_.add("updater" + state()); },
        .check_for_updates = [this] { journal_.add("check manual=1"); },
    };
  }
  Startup startup() { return {.shell = shell_, .log = log_, .config = config_, .hooks = hooks()}; }

  // value() throws if the configuration cannot be made, so no test runs with a half-made one.
  const Config config_ = make_config().value();
  MenuNotingShell shell_;
  EventLog log_;
  Journal journal_;
};

TEST_F(LifecycleTest, ReadyInstallsTheMenuCreatesTheMainWindowThenStartsInOrder) {
  start(startup());

  // The menu is in place before the backend launches and the main window is created; the
  // updater starts last.
  EXPECT_EQ(shell_.menus_at_creation, std::vector<std::size_t>{1u});
  // The whole list is compared, so this also shows that a normal start calls none of the stop
  // hooks.
  EXPECT_EQ(journal_.entries(), (std::vector<std::string>{"launch main=0 menus=1", "updater main=1 menus=1"}));
  auto created = shell_.created();
  // Asserted, not merely expected, because the next line takes the first element.
  ASSERT_EQ(created.size(), 1u);
  const platform::WindowSpec& main = created[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Tessaly");
  EXPECT_EQ(std::make_pair(main.width, main.height), std::make_pair(1280, 840));
  EXPECT_EQ(std::make_pair(main.min_width, main.min_height), std::make_pair(720, 520));
  EXPECT_TRUE(main.resizable);
  EXPECT_TRUE(main.minimizable);
  EXPECT_FALSE(main.centred);
}

TEST_F(LifecycleTest, MainWindowThatCannotBeCreatedIsRecordedStopsTheBackendAndEndsWithStatus101) {
  shell_.create_window_error = "no display";
  // Stays empty if start-up returns normally, which the assertion below then reports.
  std::optional<ProcessEnded> ended;
  const auto records = records_of([&] {
    // The exception is caught inside the body because capture_stderr puts standard error back only
    // after the body has returned.
    try {
      start(startup());
    } catch (const ProcessEnded& end) {
      ended = end;
    }
  });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 101);
  EXPECT_FALSE(ended->restarted);
  const std::array<std::string, 3> failed{"app", "create-window", "no display"};
  // Searched for instead of comparing the whole list, so other records written during start-up are
  // allowed.
  EXPECT_NE(std::ranges::find(records, failed), records.end());
  // The backend launched before and has stopped before the end. No updater starts.
  EXPECT_EQ(journal_.entries(), (std::vector<std::string>{"launch main=0 menus=1", "shutdown", "await"}));
}

TEST_F(LifecycleTest, MenuTheProgramInstalls) {
  start(startup());
  auto menus = shell_.menus();
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0].text, "Help");
  EXPECT_TRUE(menus[0].enabled);
  ASSERT_EQ(menus[0].items.size(), 1u);
  const auto& item = menus[0].items[0];
  EXPECT_EQ(item.id, "check-for-updates");
  EXPECT_EQ(item.text, "Check for Updates\xE2\x80\xA6");  // ends in U+2026
  EXPECT_TRUE(item.enabled);
  EXPECT_EQ(item.accelerator, "");
}

TEST_F(LifecycleTest, EachCheckForUpdatesChoiceLogsOnceAndStartsOneManualCheck) {
  start(startup());
  struct Case {
    std::string id;
    bool checks;
  };
  // The same choice twice must give two checks, so nothing is remembered between choices. The last
  // row differs from the real id only in case and must be ignored.
  const Case cases[] = {{"check-for-updates", true}, {"check-for-updates", true}, {"about", false},
                        {"quit", false},             {"", false},                 {"Check-For-Updates", false}};
  for (const auto& c : cases) {
    // Start-up has already left two entries, launch and updater, so each row counts from here: the
    // first choice takes the journal from 2 to 3.
    std::size_t before = journal_.entries().size();
    auto records = records_of([&] { shell_.choose_menu_item(c.id); });
    // The record is written during the choice itself, while the check only waits in the queue
    // until the shell is drained on the next line.
    EXPECT_EQ(shell_.queued(), c.checks ? 1u : 0u) << "the check runs as a task of its own";
    shell_.run_until_idle();
    auto entries = journal_.entries();
    if (c.checks) {
      EXPECT_EQ(records, (std::vector<std::array<std::string, 3>>{{"menu", "check-for-updates", "requested"}}));
      // Asserted so that back() below is not called on an empty list.
      ASSERT_EQ(entries.size(), before + 1) << c.id;
      EXPECT_EQ(entries.back(), "check manual=1");
    } else {
      EXPECT_TRUE(records.empty()) << c.id;
      EXPECT_EQ(entries.size(), before) << c.id;
    }
  }
}

// A shell whose menu cannot be set.
class MenuRefusingShell : public RecordingShell {
 public:
  // Returns the error without calling the base class, so no menu is stored.
  std::expected<void, std::string> set_app_menu(const platform::Submenu&) override {
    return std::unexpected(std::string("menu refused"));
  }
};

// The stop hooks are left unset, as a start that gets through has no use for them.
TEST(LifecycleMenuFailure, IsLoggedAndTheRestOfStartUpRuns) {
  MenuRefusingShell shell;
  EventLog log;
  const Config config = make_config().value();
  Journal journal;
  const Startup startup{.shell = shell,
                        .log = log,
                        .config = config,
                        .hooks = {
                            .launch_backend = [&] { journal.add("launch"); },
                            .start_updater = [&] { journal.add("updater"); },
                            .check_for_updates = [&] { journal.add("check"); },
                        }};
  auto records = records_of([&] { start(startup); });
  // An exact comparison: the refused menu is the only thing recorded, and it does not keep the
  // window or the updater from starting.
  EXPECT_EQ(records, (std::vector<std::array<std::string, 3>>{{"app", "install-menu", "menu refused"}}));
  EXPECT_EQ(shell.created().size(), 1u);
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"launch", "updater"}));

  // Without the menu there is no handler either.
  EXPECT_TRUE(records_of([&] { shell.choose_menu_item("check-for-updates"); }).empty());
  // Drains the queue first, so that a check queued by mistake would show up in the count below,
  // which stays at launch and updater.
  shell.run_until_idle();
  EXPECT_EQ(journal.entries().size(), 2u);
}

// The stop starts and the handler returns, so that the main loop goes on; only at the exit
// (the loop has ended) does the handler wait for it.
TEST_F(LifecycleTest, RunEventsStartTheBackendsStopAndOnlyTheExitWaitsForIt) {
  // Only the handlers are built and start() is not called, so the journal begins empty.
  auto handlers = run_handlers(startup());
  struct Case {
    const char* name;
    std::function<void()> deliver;
    std::vector<std::string> calls;
  };
  // The rows run in this order against the same handlers and journal. Window labels are matched
  // exactly: "Main" is not the main window, and its close calls nothing.
  const Case cases[] = {
      {"ready", [&] { handlers.on_run_event(platform::RunEvent::Ready); }, {}},
      {"exit requested", [&] { handlers.on_run_event(platform::RunEvent::ExitRequested); }, {"stop tasks", "shutdown"}},
      {"exit", [&] { handlers.on_run_event(platform::RunEvent::Exit); }, {"stop tasks", "shutdown", "await"}},
      // A download in the update window goes on.
      {"close of main", [&] { handlers.on_close_requested("main"); }, {"shutdown"}},
      {"close of update", [&] { handlers.on_close_requested("update"); }, {}},
      {"close of Main", [&] { handlers.on_close_requested("Main"); }, {}},
  };
  for (const auto& c : cases) {
    const std::size_t before = journal_.entries().size();
    c.deliver();
    const auto entries = journal_.entries();
    // Compares only what this row added. For "exit" the journal already holds the two entries of
    // "exit requested", so the three entries from index 2 on are checked.
    EXPECT_EQ(std::vector<std::string>(entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end()), c.calls)
        << c.name;
  }
}

TEST_F(LifecycleTest, ClosingTheOnlyWindowStopsThreeTimesAndWaitsAtTheExit) {
  auto handlers = run_handlers(startup());
  handlers.on_close_requested("main");
  handlers.on_run_event(platform::RunEvent::ExitRequested);
  handlers.on_run_event(platform::RunEvent::Exit);
  // Each of the three events starts a stop of its own, without regard to earlier ones, so the stop
  // hook has to bear repeated calls. The close adds one entry, the exit request two and the exit
  // three, with the wait last.
  EXPECT_EQ(journal_.entries(), (std::vector<std::string>{"shutdown", "stop tasks", "shutdown", "stop tasks",
                                                          "shutdown", "await"}));
}

// Start-up sets the log's file; each test has a log of its own.
class LifecycleLogFileTest : public ::testing::Test {
 protected:
  // Runs start-up with the given local data directory result and logs one record; gives
  // what went to standard error.
  std::string start_and_log(std::expected<std::filesystem::path, std::string> local) {
    RecordingShell shell;
    shell.local_data_dir_result = local;
    EventLog log;
    const Config config = make_config().value();
    return capture_stderr([&] {
      // No hook is set, so start-up must also get through with all of them empty.
      start({.shell = shell, .log = log, .config = config, .hooks = {}});
      // Logged after start() because that call is what points the log at its file.
      log.record("test", "after-start", "x");
    });
  }

  testing::TempDir dir_;
};

TEST_F(LifecycleLogFileTest, LogsGoToTheLogsFolderOfTheLocalDataDirectory) {
  // None of these folders exists yet, so start-up has to create the whole chain before the file
  // can be written.
  const auto local = dir_.path() / "state" / "com.mallowfen.tsy-desktop";
  start_and_log(local);
  auto lines = testing::read_lines(local / "logs" / "tsy-desktop.jsonl");
  // One line means that a successful start adds no record of its own to the file.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["what"], "after-start");
}

TEST_F(LifecycleLogFileTest, UncreatableLogFolderLeavesRecordsOnStandardErrorOnly) {
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // rights the user running the tests has.
  const auto blocker = dir_.path() / "file";
  testing::write_file(blocker, "");
  const std::string errors = start_and_log(blocker / "com.mallowfen.tsy-desktop");
  EXPECT_FALSE(std::filesystem::exists(blocker / "com.mallowfen.tsy-desktop"));
  auto echoed = LogCapture::parse(errors);
  // Just the test's own record: the failure to create the folder is not reported as a record, and
  // logging goes on.
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_EQ(echoed[0].what, "after-start");
}

TEST_F(LifecycleLogFileTest, UnknownLocalDataDirectoryLeavesRecordsOnStandardErrorOnly) {
  const std::string errors = start_and_log(std::unexpected(std::string("unknown path")));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  EXPECT_EQ(LogCapture::parse(errors).size(), 1u);
}

}  // namespace
}  // namespace tsy::app
