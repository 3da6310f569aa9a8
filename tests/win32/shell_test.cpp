// The Win32 shell in real Windows processes under Wine, with real windows on an X server of
// the test's own and the WebView2 double in place of the engine (shell_scenario.cpp): the
// windows, the menu bar, the page bridge and its rights, scripts kept while a page loads,
// links, the pages served from memory, close requests and run events, one instance per
// session, and the command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "child.h"
#include "page_digest.h"
#include "platform/folders.h"
#include "util/path_text.h"

namespace tsy::testing {
namespace {

using namespace std::chrono_literals;

bool saw(const Child& child, const std::string& line) {
  return std::ranges::find(child.seen(), line) != child.seen().end();
}

std::string file_digest(const std::string& name) {
  std::ifstream in(path_from_text(TSY_UI_DIR) / path_from_text(name), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return page_digest(bytes.str());
}

// An instance name of the test's own, and the local data it leaves removed afterwards.
class ScenarioTest : public ::testing::Test {
 protected:
  ScenarioTest()
      : identifier_("com.mallowfen.tsy-desktop.test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name()) {}
  ~ScenarioTest() override {
    if (auto local = platform::local_data_folder()) {
      std::error_code ignored;
      std::filesystem::remove_all(*local / path_from_text(identifier_), ignored);
    }
  }
  std::map<std::string, std::string> environment(const std::string& mode = "run") const {
    return {{"TSY_SCENARIO_ID", identifier_}, {"TSY_SCENARIO", mode}};
  }

  const std::string identifier_;
};

TEST_F(ScenarioTest, WindowsMenuBridgeLinksPagesAndExit) {
  Child scenario({TSY_SHELL_SCENARIO_PATH}, environment());
  const std::string origin = "https://tsy.localhost";
  // Release builds: no developer tools, no browser keys.
  const std::string view_settings = "devtools=0 browser-keys=0 status-bar=0 drop=0 visible=1 bridge=own pages filters=" +
                                    origin + "/*";
  const std::vector<std::string> steps{
      "menu ok",
      // The engine refused twice while another process held its user data, then came.
      "environment attempts 3",
      "create ok",
      "duplicate a window labelled main already exists",
      "missing no embedded page named missing.html",
      "main window: menu=1 minimize=1 resizable=1 page=800x600",
      "update window: menu=0 minimize=0 resizable=0 page=440x340 owned=1",
      "update centred on main ok",
      "main minimum size ok",
      "menu bar: File|Edit|Window|Help|Help",
      "menu 0: Close Window Ctrl+W|Exit",
      "menu 1: Undo Ctrl+Z|Redo Ctrl+Y|-|Cut Ctrl+X|Copy Ctrl+C|Paste Ctrl+V|Select All Ctrl+A",
      "menu 2: Minimize|Maximize|Close Window Ctrl+W",
      "menu 3: About Tessaly",
      "menu 4: Check for Updates\u2026",
      "menu check-for-updates",
      "menu item handled ok",
      "main view: " + view_settings + " navigations=" + origin + "/index.html",
      "update view: " + view_settings + " navigations=" + origin + "/update.html",
      "script kept while loading ok",
      "own page loads ok",
      "script ran after the load ok",
      "resource " + origin + "/update.html: 200 " + file_digest("update.html"),
      "resource " + origin + "/index.html: 200 " + file_digest("index.html"),
      "resource " + origin + "/missing.html: 404 " + page_digest("no such page"),
      "resource " + origin + "/a/update.html: 404 " + page_digest("no such page"),
      "resource https://example.com/update.html: not answered",
      "resource http://tsy.localhost/update.html: not answered",
      "commands answered ok",
      // The main window may call its own command, from its own page only; anything else it
      // asks is answered null without reaching the program. The update window's page gets
      // its answer; messages from a backend's or a foreign document get none.
      "main answers: 1,6",
      "update answers: 5",
      "commands: main retry, update ping",
      "event emitted ok",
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
      "close handler 1",
      "refused close keeps the window ok",
      "close handler 2",
      "close update",
      "allowed close removes the window ok",
      "update view closed ok",
      "run exit-requested",
      "close main",
      "run exit",
      "after exit main thread: has_window=0 create=refused eval=0",
      "after exit other thread: refused",
      "geometry saved: 800x600",
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(scenario.wait_for_line(step)) << step << "\nlast lines: "
                                              << (scenario.seen().empty() ? "" : scenario.seen().back());
  }
  EXPECT_EQ(scenario.wait_exit(), std::optional<DWORD>(0));
  EXPECT_TRUE(saw(scenario, "run ready"));
  EXPECT_TRUE(saw(scenario, "main window shown"));
  for (const auto& line : scenario.seen()) {
    EXPECT_EQ(line.find("from-"), std::string::npos) << line;
    EXPECT_EQ(line.find("failed"), std::string::npos) << line;
  }
}

// A second start hands itself to the running instance, which raises its main window; once
// that instance has ended, a start is the instance again.
TEST_F(ScenarioTest, ASecondStartRaisesTheFirst) {
  Child first({TSY_SHELL_SCENARIO_PATH}, environment("instance"));
  ASSERT_TRUE(first.wait_for_line("ready"));
  Child second({TSY_SHELL_SCENARIO_PATH}, environment("instance"));
  EXPECT_EQ(second.wait_exit(), std::optional<DWORD>(0));
  EXPECT_FALSE(saw(second, "ready"));
  EXPECT_TRUE(first.wait_for_line("second launch: main window raised"));
  first.write_line("quit");
  EXPECT_EQ(first.wait_exit(), std::optional<DWORD>(0));

  Child third({TSY_SHELL_SCENARIO_PATH}, environment("instance"));
  ASSERT_TRUE(third.wait_for_line("ready"));
  third.write_line("quit");
  EXPECT_EQ(third.wait_exit(), std::optional<DWORD>(0));
}

TEST_F(ScenarioTest, CommandLineAnswersOrRefusesBeforeAnythingElse) {
  struct Case {
    std::vector<std::string> args;
    DWORD status;
    std::string first_line;
  };
  const Case cases[] = {
      {{"--version"}, 0, "shell-scenario 0.1.0"},
      {{"--help"}, 0, "Usage:"},
      {{"--bogus"}, 2, "shell-scenario: unknown option --bogus"},
      {{"extra"}, 2, "shell-scenario: unexpected argument \"extra\""},
      {{"--version", "extra"}, 2, "shell-scenario: unexpected argument \"extra\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{TSY_SHELL_SCENARIO_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child child(argv, environment("instance"));
    EXPECT_EQ(child.read_line(), c.first_line) << c.args.front();
    EXPECT_EQ(child.wait_exit(), std::optional<DWORD>(c.status)) << c.args.front();
  }
}

}  // namespace
}  // namespace tsy::testing
