// The real tsy-desktop under its own X server and session bus: the main window, the loading
// page, the menu bar, the menu item, closing, and the log file across two runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "gui_support.h"
#include "session_bus.h"

namespace tsy::gui {
namespace {

constexpr const char* kObjectPath = "/com/mallowfen/tsy_desktop";

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t count_menu_records(const std::vector<std::string>& lines) {
  std::size_t count = 0;
  for (const auto& line : lines) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    count += record.is_object() && record["who"] == "menu" && record["what"] == "check-for-updates" &&
             record["result"] == "requested";
  }
  return count;
}

bool is_grey_ink(std::uint32_t pixel) {
  const int r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
  return r == g && g == b && r < 0xd0;
}

class MainWindowTest : public ::testing::Test {
 protected:
  MainWindowTest() {
    // The program alone in a folder of its own: its resource folder holds nothing else.
    std::filesystem::create_directories(stage_);
    std::filesystem::copy_file(TSY_DESKTOP_PATH, stage_ / "tsy-desktop");
  }

  std::unique_ptr<Child> start() {
    const auto& home = dir_.path();
    return std::make_unique<Child>(std::vector<std::string>{(stage_ / "tsy-desktop").string()},
                                   std::map<std::string, std::string>{
                                       {"HOME", (home / "home").string()},
                                       {"XDG_STATE_HOME", (home / "state").string()},
                                       {"XDG_DATA_HOME", (home / "data").string()},
                                       {"XDG_CACHE_HOME", (home / "cache").string()},
                                       {"XDG_CONFIG_HOME", (home / "config").string()},
                                       {"NO_AT_BRIDGE", "1"},
                                       {"GDK_BACKEND", "x11"},
                                   });
  }

  // Chooses "Check for Updates…" through the exported action and waits for its record.
  void choose_check_for_updates(pid_t pid, std::size_t records_before) {
    std::optional<std::string> name;
    ASSERT_TRUE(eventually([&] { return (name = bus_.name_of(pid)).has_value(); }));
    ASSERT_TRUE(bus_.activate(*name, kObjectPath, "check-for-updates"));
    ASSERT_TRUE(eventually([&] { return count_menu_records(read_lines(log_)) == records_before + 1; }));
  }

  // Closes every window of the program, as the user would, until it ends; the update window
  // may open after the check the menu started.
  std::optional<int> close_all(XConnection& x, Child& app) {
    eventually([&] {
      for (Window window : x.windows_of(app.pid())) x.send_delete(window);
      return app.ended();
    });
    return app.wait_exit();
  }

  XServer x_server_;
  BusDaemon bus_daemon_;
  SessionBus bus_;
  TempDir dir_;
  std::filesystem::path stage_ = dir_.path() / "stage";
  std::filesystem::path log_ = dir_.path() / "state" / "com.mallowfen.tsy-desktop" / "logs" / "tsy-desktop.jsonl";
};

TEST_F(MainWindowTest, OpensOnTheLoadingPageWithTheMenuAndEndsWhenClosed) {
  XConnection x;
  auto app = start();
  std::optional<Window> window;
  ASSERT_TRUE(eventually([&] { return (window = x.find_window(app->pid(), "Tessaly")).has_value(); }))
      << "no window titled Tessaly";

  // The page area is 1280 × 840 below the menu bar; the window may not shrink the page
  // below 720 × 520.
  auto [width, height] = x.size(*window);
  const int bar = height - 840;
  EXPECT_EQ(width, 1280);
  EXPECT_GT(bar, 0);
  EXPECT_LT(bar, 80);
  auto min = x.min_size(*window);
  ASSERT_TRUE(min);
  EXPECT_EQ(min->first, 720);
  EXPECT_EQ(min->second, 520 + bar);

  // The loading page: white background filling exactly the 840 rows below the menu bar,
  // grey ink (spinner and hint) in the middle.
  Image shot;
  ASSERT_TRUE(eventually([&] {
    shot = x.capture(*window);
    int ink = 0;
    for (int y = height / 2 - 60; y < height / 2 + 60; ++y) {
      for (int x = width / 2 - 120; x < width / 2 + 120; ++x) ink += is_grey_ink(shot.at(x, y));
    }
    return shot.at(4, height - 1) == 0xffffff && ink > 20;
  })) << "the loading page did not appear";
  for (int y = bar; y < height; ++y) ASSERT_EQ(shot.at(4, y), 0xffffffu) << "row " << y;
  EXPECT_NE(shot.at(4, bar - 1), 0xffffffu);
  EXPECT_EQ(std::system(("import -window " + std::to_string(*window) + " " SCREENSHOT_PATH).c_str()), 0);

  // The program's icon, from the copy compiled in (none is installed here), once the window
  // has shown.
  std::vector<std::pair<int, int>> icons;
  ASSERT_TRUE(eventually([&] { return !(icons = x.icon_sizes(*window)).empty(); })) << "the window has no icon";
  EXPECT_NE(std::ranges::find(icons, std::make_pair(48, 48)), icons.end());

  // The menu bar as the session bus shows it: the standard submenus, then the program's.
  std::optional<std::string> name;
  ASSERT_TRUE(eventually([&] { return (name = bus_.name_of(app->pid())).has_value(); }));
  auto bar_entries = bus_.menu_bar(*name, std::string(kObjectPath) + "/menus/menubar");
  std::vector<std::string> labels;
  for (const auto& entry : bar_entries) labels.push_back(entry.label);
  // Mnemonics on the standard submenus; the program's own "Help" shows its text as written.
  EXPECT_EQ(labels, (std::vector<std::string>{"_File", "_Edit", "_Window", "_Help", "Help"}));
  ASSERT_EQ(bar_entries.size(), 5u);
  ASSERT_EQ(bar_entries[4].submenu.size(), 1u);
  EXPECT_EQ(bar_entries[4].submenu[0].label, "Check for Updates\xE2\x80\xA6");
  EXPECT_EQ(bar_entries[4].submenu[0].action, "app.check-for-updates");
  EXPECT_FALSE(bar_entries[3].submenu.empty());

  choose_check_for_updates(app->pid(), 0);

  EXPECT_EQ(close_all(x, *app), 0);
}

TEST_F(MainWindowTest, ASecondRunAppendsToTheLogFile) {
  XConnection x;
  std::vector<std::string> first_run;
  for (int run = 0; run < 2; ++run) {
    auto app = start();
    std::optional<Window> window;
    ASSERT_TRUE(eventually([&] { return (window = x.find_window(app->pid(), "Tessaly")).has_value(); }));
    choose_check_for_updates(app->pid(), static_cast<std::size_t>(run));
    ASSERT_EQ(close_all(x, *app), 0);
    if (run == 0) first_run = read_lines(log_);
  }
  auto both_runs = read_lines(log_);
  ASSERT_GT(both_runs.size(), first_run.size());
  EXPECT_TRUE(std::equal(first_run.begin(), first_run.end(), both_runs.begin()));
  EXPECT_EQ(count_menu_records(both_runs), 2u);
}

// Size and position come back on the next start; a state file holding nonsense, or a size
// below the minimum and a place off every monitor, does not make a window nobody can use.
TEST_F(MainWindowTest, RemembersItsGeometry) {
  XConnection x;
  int bar = 0;
  {
    auto app = start();
    std::optional<Window> window;
    ASSERT_TRUE(eventually([&] { return (window = x.find_window(app->pid(), "Tessaly")).has_value(); }));
    bar = x.size(*window).second - 840;
    const std::string id = std::to_string(*window);
    ASSERT_EQ(std::system(("xdotool windowsize " + id + " 900 700 windowmove " + id + " 130 90").c_str()), 0);
    ASSERT_TRUE(eventually([&] {
      return x.size(*window) == std::make_pair(900, 700) && x.position(*window) == std::make_pair(130, 90);
    }));
    ASSERT_EQ(close_all(x, *app), 0);
  }
  const auto state = dir_.path() / "state" / "com.mallowfen.tsy-desktop" / "window-state.ini";
  ASSERT_TRUE(std::filesystem::exists(state));

  struct Case {
    std::string file;  // empty: as the last run left it
    std::pair<int, int> size, position;
  };
  const std::vector<Case> cases{
      {"", {900, 700}, {130, 90}},
      {"[main-window]\nwidth=10\nheight=10\nx=-5000\ny=-5000\nmaximized=false\n", {720, 520 + bar}, {0, 0}},
      {"[main-window]\nwidth=wide\n", {1280, 840 + bar}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    if (!c.file.empty()) tsy::testing::write_file(state, c.file);
    auto app = start();
    std::optional<Window> window;
    ASSERT_TRUE(eventually([&] { return (window = x.find_window(app->pid(), "Tessaly")).has_value(); }));
    EXPECT_TRUE(eventually([&] { return x.size(*window) == c.size; }))
        << x.size(*window).first << "x" << x.size(*window).second;
    EXPECT_EQ(x.position(*window), c.position);
    ASSERT_EQ(close_all(x, *app), 0);
  }
}

// Failing to build the application is fatal: no window, status 101.
TEST(StartUp, WithoutADisplayEndsWithStatus101) {
  TempDir dir;
  Child app({TSY_DESKTOP_PATH}, {{"DISPLAY", ""},
                                 {"WAYLAND_DISPLAY", ""},
                                 {"GDK_BACKEND", "x11"},
                                 {"HOME", dir.path().string()},
                                 {"XDG_STATE_HOME", (dir.path() / "state").string()}});
  EXPECT_EQ(app.wait_exit(), 101);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state"));
}

}  // namespace
}  // namespace tsy::gui
