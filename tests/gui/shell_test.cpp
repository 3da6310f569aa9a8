// The GTK shell in a real process under its own X server: window creation and properties,
// the page bridge and its rights, events by label, close requests, and the end of the
// process while another thread still calls into the shell.
#include <gtest/gtest.h>

#include <algorithm>

#include "gui_support.h"

namespace tsy::gui {
namespace {

bool saw(const Child& child, const std::string& line) {
  const auto& seen = child.seen();
  return std::find(seen.begin(), seen.end(), line) != seen.end();
}

bool page_is_green(XConnection& x, Window window) {
  Image shot = x.capture(window);
  return shot.at(shot.width - 5, shot.height - 5) == 0x00ff00;
}

TEST(GtkShell, WindowsBridgeAndExit) {
  XServer x_server;
  TempDir dir;
  XConnection x;
  Child scenario({TSY_SHELL_SCENARIO_PATH}, {{"HOME", dir.path().string()},
                                             {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                                             {"XDG_DATA_HOME", (dir.path() / "data").string()},
                                             {"XDG_STATE_HOME", (dir.path() / "state").string()},
                                             {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                             {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                             {"NO_AT_BRIDGE", "1"},
                                             {"GDK_BACKEND", "x11"}});
  ASSERT_TRUE(scenario.wait_for_line("create ok"));
  ASSERT_TRUE(scenario.wait_for_line("duplicate a window labelled main already exists"));
  ASSERT_TRUE(scenario.wait_for_line("missing no embedded page named missing.html"));

  // The update-like window: fixed page size 440 × 340 and no menu bar, centred (on the
  // screen: no main window exists yet), a dialog without minimize.
  std::optional<Window> update, main;
  ASSERT_TRUE(eventually([&] { return (update = x.find_window(scenario.pid(), "Bridge update")).has_value(); }));
  ASSERT_TRUE(eventually([&] { return (main = x.find_window(scenario.pid(), "Bridge main")).has_value(); }));
  auto [width, height] = x.size(*update);
  EXPECT_EQ(width, 440);
  EXPECT_EQ(height, 340);
  EXPECT_EQ(x.min_size(*update), std::make_optional(std::make_pair(width, height)));
  EXPECT_EQ(x.max_size(*update), std::make_optional(std::make_pair(width, height)));
  EXPECT_EQ(x.window_type(*update), "_NET_WM_WINDOW_TYPE_DIALOG");
  auto [left, top] = x.position(*update);
  EXPECT_NEAR(left, (1920 - width) / 2, 1);
  EXPECT_NEAR(top, (1080 - height) / 2, 1);
  EXPECT_EQ(x.window_type(*main), "_NET_WM_WINDOW_TYPE_NORMAL");
  EXPECT_EQ(x.max_size(*main), std::nullopt);

  for (const char* step : {"bridge ok", "invoke ok", "version ok", "listen ok", "emit ok"}) {
    ASSERT_TRUE(scenario.wait_for_line(step)) << step;
  }
  ASSERT_TRUE(scenario.wait_for_line("main probed"));
  EXPECT_TRUE(eventually([&] { return page_is_green(x, *main); })) << "the main window's page found a bridge";
  // The close button asks the window's handler, which refuses the first two requests.
  x.send_delete(*update);
  ASSERT_TRUE(scenario.wait_for_line("close handler 1"));
  scenario.write_line("continue");

  ASSERT_TRUE(scenario.wait_for_line("navigate to data ok"));
  EXPECT_TRUE(scenario.wait_for_line("navigate refuses a non-URL ok"));
  EXPECT_TRUE(scenario.wait_for_line("navigate refuses a missing window ok"));
  ASSERT_TRUE(scenario.wait_for_line("data page"));
  EXPECT_TRUE(eventually([&] { return page_is_green(x, *update); })) << "the other-origin page did not post";
  scenario.write_line("continue");
  EXPECT_TRUE(x.find_window(scenario.pid(), "Bridge update")) << "the refused close removed the window";
  for (const char* step : {"navigate back ok", "bridge again ok", "close handler 2",
                           "refused close keeps the window ok", "close handler 3", "close update",
                           "allowed close removes the window ok", "run exit-requested", "close main", "run exit",
                           "after exit main thread: has_window=0 create=refused eval=0",
                           "after exit other thread: refused"}) {
    ASSERT_TRUE(scenario.wait_for_line(step)) << step;
  }
  EXPECT_EQ(scenario.wait_exit(), 0);

  // Commands came only from the bridge window while it showed the program's page, and the
  // event sent to "main" reached no one.
  EXPECT_TRUE(saw(scenario, "run ready"));
  for (const auto& line : scenario.seen()) {
    EXPECT_EQ(line.find("from-main"), std::string::npos) << line;
    EXPECT_EQ(line.find("from-data"), std::string::npos) << line;
    EXPECT_EQ(line.find("\"to\":\"main\""), std::string::npos) << line;
    EXPECT_EQ(line.rfind("command main", 0), std::string::npos) << line;
  }
}

// The restart starts the program file found at the program's path with the same arguments
// (after an update that is the new version) and ends this process with status 0.
TEST(GtkShell, RestartStartsTheProgramAtItsPathAgainWithTheSameArguments) {
  XServer x_server;
  TempDir dir;
  const auto program = dir.path() / "program";
  std::filesystem::copy_file(TSY_SHELL_SCENARIO_PATH, program);
  // Options the shell accepts (GTK's), with a value holding a space and an empty one.
  Child first({program.string(), "--class", "two words", "--name", ""},
              {{"TSY_SCENARIO", "restart"}, {"HOME", dir.path().string()},
               {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
               {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}, {"NO_AT_BRIDGE", "1"}, {"GDK_BACKEND", "x11"}});
  ASSERT_TRUE(first.wait_for_line("ready to restart"));

  // An update replaces the file while the program runs.
  const auto replacement = dir.path() / "program.new";
  {
    std::FILE* out = std::fopen(replacement.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("#!/bin/sh\nprintf 'relaunched'; printf ' [%s]' \"$0\" \"$@\"; printf '\\n'\n", out);
    std::fclose(out);
  }
  std::filesystem::permissions(replacement, std::filesystem::perms::owner_all);
  std::filesystem::rename(replacement, program);

  first.write_line("continue");
  auto relaunched = first.read_line();
  ASSERT_TRUE(relaunched);
  EXPECT_EQ(*relaunched, "relaunched [" + program.string() + "] [--class] [two words] [--name] []");
  EXPECT_EQ(first.wait_exit(), 0);
}

}  // namespace
}  // namespace tsy::gui
