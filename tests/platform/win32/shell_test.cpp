// The Win32 shell in real Windows processes under Wine, with real windows on an X server of
// the test's own and the WebView2 double in place of the engine (shell_scenario.cpp): the
// scenarios every shell runs, the windows and the menu bar, the views, the pages served from
// memory, the page bridge and its rights, links, closing the main window alone, one instance
// per session, and the command line.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "child_program.h"
#include "page_digest.h"
#include "platform/folders.h"
#include "platform/unique_handle.h"
#include "platform/windows_text.h"
#include "shell_scenarios.h"
#include "temp_dir.h"
#include "test_process.h"
#include "util/path_text.h"

namespace tsy::testing {
namespace {

using namespace std::chrono_literals;

std::string file_digest(const std::string& name) {
  std::ifstream in(path_from_text(TSY_UI_DIR) / path_from_text(name), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return page_digest(bytes.str());
}

// The complete lines of a file a program writes.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

// The scenario program (shell_scenario.cpp) started by a test, its standard output and
// error in files of the test's own, read as the program writes them.
class Scenario {
 public:
  Scenario(const std::filesystem::path& folder, const std::string& name, const std::vector<std::string>& args = {})
      : out_(folder / (name + ".out")),
        err_(folder / (name + ".err")),
        program_(*ChildProgram::start(path_from_text(TSY_SHELL_SCENARIO_PATH), args, out_, err_)) {}

  // Reads on from the last line found until one equals `line`; false when the program ended
  // or `bound` passed first.
  bool wait_for_line(const std::string& line, std::chrono::seconds bound = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const bool ended = program_.wait(0ms).has_value();
      const auto lines = lines_of(out_);
      for (; next_ < lines.size(); ++next_) {
        if (lines[next_] == line) {
          ++next_;
          return true;
        }
      }
      if (ended || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  }
  bool saw(const std::string& line) const {
    const auto lines = seen();
    return std::ranges::find(lines, line) != lines.end();
  }
  std::vector<std::string> seen() const { return lines_of(out_); }
  std::vector<std::string> errors() const { return lines_of(err_); }
  std::string last_line() const {
    const auto lines = seen();
    return lines.empty() ? "" : lines.back();
  }
  std::optional<int> wait_exit(std::chrono::milliseconds bound = 120s) {
    const auto ended = program_.wait(bound);
    return ended ? ended->code : std::nullopt;
  }
  void kill() { program_.kill(); }

 private:
  std::filesystem::path out_, err_;
  ChildProgram program_;
  std::size_t next_ = 0;
};

// An instance name of the test's own, and the local data it leaves removed afterwards.
class ScenarioTest : public ::testing::Test {
 protected:
  ScenarioTest() : identifier_("com.mallowfen.tsy-desktop.test-" + std::to_string(::GetCurrentProcessId()) + "-" + test_name()) {}
  ~ScenarioTest() override {
    if (auto local = platform::local_data_folder()) {
      std::error_code ignored;
      std::filesystem::remove_all(*local / path_from_text(identifier_), ignored);
    }
  }

  // The test's name as an identifier takes it: a parameterised test's "/" becomes "-".
  static std::string test_name() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::ranges::replace(name, '/', '-');
    return name;
  }

  const std::string identifier_;
  TempDir folder_;
  ScopedEnv id_{"TSY_SCENARIO_ID", identifier_};
};

// The scenarios every shell runs, from the table they share.
class Win32ShellScenario : public ScenarioTest, public ::testing::WithParamInterface<ShellScenario> {};

TEST_P(Win32ShellScenario, Runs) {
  ScopedEnv mode("TSY_SCENARIO", GetParam().name);
  Scenario scenario(folder_.path(), "run");
  for (const auto& line : GetParam().lines) {
    ASSERT_TRUE(scenario.wait_for_line(line)) << line << "\nlast lines: " << scenario.last_line();
  }
  EXPECT_EQ(scenario.wait_exit(), 0);
  for (const auto& line : scenario.seen()) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(EveryShell, Win32ShellScenario, ::testing::ValuesIn(shell_scenarios()),
                         [](const auto& scenario) { return scenario.param.name; });

// A run of the program's two windows, a main window with the menu bar and the update window
// with the bridge, that shows `steps` in order and ends with both windows closed, the loop
// ended and the main window's size kept.
void expect_run(const std::filesystem::path& folder, const std::string& name, std::vector<std::string> steps) {
  ScopedEnv mode("TSY_SCENARIO", name);
  Scenario scenario(folder, name);
  for (const char* step : {"run exit", "after exit main thread: has_window=0 create=refused eval=0",
                           "after exit other thread: refused", "geometry saved: 800x600"}) {
    steps.emplace_back(step);
  }
  for (const auto& step : steps) {
    ASSERT_TRUE(scenario.wait_for_line(step)) << step << "\nlast lines: " << scenario.last_line();
  }
  EXPECT_EQ(scenario.wait_exit(), 0);
  EXPECT_TRUE(scenario.saw("run ready"));
  EXPECT_TRUE(scenario.saw("main window shown"));
  for (const auto& line : scenario.seen()) {
    EXPECT_EQ(line.find("from-"), std::string::npos) << line;
    EXPECT_EQ(line.find("failed"), std::string::npos) << line;
  }
}

const std::string kOrigin = "https://tsy.localhost";

// The windows as Windows shows them, and the menu bar with the program's item.
TEST_F(ScenarioTest, WindowsAndMenus) {
  expect_run(folder_.path(), "WindowsAndMenus",
             {
                 "menu ok",
                 // The engine refused twice while another process held its user data, then came.
                 "environment attempts 3",
                 "create ok",
                 "main window: menu=1 minimize=1 resizable=1 page=800x600",
                 "update window: menu=0 minimize=0 resizable=0 page=440x340 owner=none taskbar=1",
                 "update centred on the screen ok",
                 "main minimum size ok",
                 "menu bar: File|Edit|Window|Help|Help",
                 "menu 0: Close Window Ctrl+W|Exit",
                 "menu 1: Undo Ctrl+Z|Redo Ctrl+Y|-|Cut Ctrl+X|Copy Ctrl+C|Paste Ctrl+V|Select All Ctrl+A",
                 "menu 2: Minimize|Maximize|Close Window Ctrl+W",
                 "menu 3: About Tessaly",
                 "menu 4: Check for Updates\u2026",
                 "menu check-for-updates",
                 "menu item handled ok",
             });
}

// How the views are set up, scripts asked for while a page loads, and the pages served
// from the program's memory.
TEST_F(ScenarioTest, ViewsAndPages) {
  // Release builds: no developer tools, no browser keys. Files dropped on the main window
  // reach its page; the update window's page takes none.
  const auto view_settings = [&](bool drop) {
    return "devtools=0 browser-keys=0 status-bar=0 drop=" + std::to_string(drop) +
           " visible=1 bridge=own pages filters=" + kOrigin + "/*";
  };
  expect_run(folder_.path(), "ViewsAndPages",
             {
                 "main view: " + view_settings(true) + " navigations=" + kOrigin + "/index.html",
                 "update view: " + view_settings(false) + " navigations=" + kOrigin + "/update.html",
                 "script kept while loading ok",
                 "own page loads ok",
                 "script ran after the load ok",
                 "resource " + kOrigin + "/update.html: 200 " + file_digest("update.html"),
                 "resource " + kOrigin + "/index.html: 200 " + file_digest("index.html"),
                 "resource " + kOrigin + "/missing.html: 404 " + page_digest("no such page"),
                 "resource " + kOrigin + "/a/update.html: 404 " + page_digest("no such page"),
                 "resource https://example.com/update.html: not answered",
                 "resource http://tsy.localhost/update.html: not answered",
             });
}

// Page commands are checked by the sending window and the document that sent them.
TEST_F(ScenarioTest, PageCommands) {
  expect_run(folder_.path(), "PageCommands",
             {
                 "commands answered ok",
                 // The main window may call its own command, from its own page only; anything
                 // else it asks is answered null without reaching the program. The update
                 // window's page gets its answer; messages from a backend's or a foreign
                 // document get none.
                 "main answers: 1,6",
                 "update answers: 5",
                 "commands: main retry, update ping",
                 "event emitted ok",
             });
}

// The backend's page keeps its origin; what leaves goes to the default handler on the
// user's action only; the program's own pages go nowhere.
TEST_F(ScenarioTest, Links) {
  expect_run(folder_.path(), "Links",
             {
                 "navigate to the backend ok",
                 "backend page: shown",
                 "same-origin link: stays",
                 "script-driven leave: cancelled",
                 "popup without a click handled: 1",
                 "own page link: cancelled",
                 "outside link: cancelled",
                 "window.open handled: 1",
                 "mailto handled: 1",
                 "links opened ok",
                 "opened: https://example.com/docs https://example.com/new mailto:someone@example.com",
                 "main shows: http://127.0.0.1:4000/settings",
             });
}

// The main window closes alone; the program runs on until the update window lets itself be
// closed, and Ctrl+W and its close button ask its handler meanwhile.
TEST_F(ScenarioTest, ClosingTheMainWindowAlone) {
  expect_run(folder_.path(), "ClosingTheMainWindowAlone",
             {
                 "close handler 1: refused",
                 "refused close keeps the window ok",
                 "close main",
                 "main gone, update still open ok",
                 "Ctrl+W in the update window: taken",
                 "close handler 2: refused",
                 "Ctrl+W asked the close handler ok",
                 "close handler 3: refused",
                 "close button refused while the window must stay ok",
                 "close handler 4: allowed",
                 "run exit-requested",
                 "allowed close removes the window ok",
                 "update view closed ok",
                 "close update",
             });
}

// The ending program's windows are hidden at once while its loop goes on. No program is
// registered for the event log's type (none is on a stock Windows either): the default
// handler's open fails with the system's own text for a missing association, and the file is
// then shown in its folder (selected by Explorer on Windows; Wine's SHOpenFolderAndSelectItems
// does nothing and answers S_FALSE, so under Wine the folder is opened).
TEST_F(ScenarioTest, WindowsHiddenAtOnceAndTheLogShownInItsFolder) {
  ScopedEnv mode("TSY_SCENARIO", "ending");
  const auto file = folder_.path() / "tsy-desktop.jsonl";
  write_file(file, "{}\n");
  ScopedEnv named("TSY_SCENARIO_FILE", path_text(file));
  Scenario scenario(folder_.path(), "ending");
  const std::vector<std::string> steps{
      "create ok",
      "create ok",
      "windows hidden, loop running ok",
      "open: " + platform::windows_error_text(ERROR_NO_ASSOCIATION),
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(scenario.wait_for_line(step)) << step << "\nlast lines: " << scenario.last_line();
  }
  ASSERT_TRUE(scenario.wait_for_line("show in folder: selected") ||
              scenario.saw("show in folder: folder opened"))
      << "last lines: " << scenario.last_line();
  EXPECT_EQ(scenario.wait_exit(), 0);
}

// A second start hands itself to the running instance, which raises its main window; once
// that instance has ended, a start is the instance again. Plain arguments change nothing of
// that.
TEST_F(ScenarioTest, ASecondStartRaisesTheFirst) {
  ScopedEnv mode("TSY_SCENARIO", "instance");
  Scenario first(folder_.path(), "first", {"somefile.txt", "-", "--", "--bogus"});
  ASSERT_TRUE(first.wait_for_line("ready")) << first.last_line();
  Scenario second(folder_.path(), "second", {"other file.txt"});
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_FALSE(second.saw("ready"));
  EXPECT_TRUE(first.wait_for_line("second launch: main window raised")) << first.last_line();
  first.kill();

  Scenario third(folder_.path(), "third");
  EXPECT_TRUE(third.wait_for_line("ready")) << third.last_line();
}

// A start while the running instance is ending (its mutex still there, no window to answer)
// is the instance once the mutex has gone, instead of ending with "does not answer".
TEST_F(ScenarioTest, AStartWhileTheInstanceEndsBecomesTheInstance) {
  ScopedEnv mode("TSY_SCENARIO", "instance");
  platform::UniqueHandle ending(::CreateMutexW(nullptr, FALSE, (L"Local\\" + platform::widen(identifier_)).c_str()));
  ASSERT_TRUE(ending);
  Scenario start(folder_.path(), "start");
  std::this_thread::sleep_for(2500ms);  // the start looks for the instance meanwhile
  ending.reset();
  EXPECT_TRUE(start.wait_for_line("ready")) << start.last_line();
  EXPECT_TRUE(start.errors().empty()) << start.errors().front();
}

TEST_F(ScenarioTest, CommandLineAnswersOrRefusesBeforeAnythingElse) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  };
  const Case cases[] = {
      {{"--version"}, 0, "shell-scenario 0.1.0"},
      {{"--help"}, 0, "Usage:"},
      {{"--bogus"}, 2, "shell-scenario: unknown option --bogus"},
      {{"somefile.txt", "--bogus"}, 2, "shell-scenario: unknown option --bogus"},
      {{"--version", "somefile.txt"}, 0, "shell-scenario 0.1.0"},
      {{"somefile.txt", "--help"}, 0, "Usage:"},
  };
  ScopedEnv mode("TSY_SCENARIO", "instance");
  int round = 0;
  for (const Case& c : cases) {
    Scenario child(folder_.path(), "case-" + std::to_string(++round), c.args);
    EXPECT_EQ(child.wait_exit(), c.status) << c.args.front();
    const auto lines = c.status == 0 ? child.seen() : child.errors();
    EXPECT_EQ(lines.empty() ? "" : lines.front(), c.first_line) << c.args.front();
  }
}

// The restart starts the program again with the arguments it was started with, each as it
// was (a blank, a quotation mark, an empty one, other scripts).
TEST_F(ScenarioTest, RestartStartsTheProgramAgainWithItsArguments) {
  ScopedEnv mode("TSY_SCENARIO", "restart");
  const auto record = folder_.path() / "restarted.txt";
  ScopedEnv record_name("TSY_SCENARIO_RECORD", path_text(record));
  Scenario first(folder_.path(), "first", {"somefile.txt", "two words", "", "na\u00efve \"\u03b1\"\\", "--", "--bogus"});
  EXPECT_EQ(first.wait_exit(), 0) << first.last_line();
  EXPECT_TRUE(first.saw("restarting"));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (lines_of(record).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  const auto lines = lines_of(record);
  ASSERT_EQ(lines.size(), 1u) << "the restarted program wrote no record";
  EXPECT_EQ(lines.front(), "[somefile.txt] [two words] [] [na\u00efve \"\u03b1\"\\] [--] [--bogus]");
}

}  // namespace
}  // namespace tsy::testing
