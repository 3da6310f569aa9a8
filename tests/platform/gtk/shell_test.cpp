// The GTK shell in a real process under its own X server: the scenarios every shell runs,
// the windows as the desktop shows them, the page bridge and its rights, events by label,
// links and the restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "gui_support.h"
#include "shell_scenarios.h"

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

Child start_scenario(const TempDir& dir, const std::string& mode) {
  return Child({TSY_SHELL_SCENARIO_PATH}, {{"TSY_SCENARIO", mode},
                                           {"HOME", dir.path().string()},
                                           {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                                           {"XDG_DATA_HOME", (dir.path() / "data").string()},
                                           {"XDG_STATE_HOME", (dir.path() / "state").string()},
                                           {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                           {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                           {"NO_AT_BRIDGE", "1"},
                                           {"GDK_BACKEND", "x11"}});
}

// The scenario's window titled `title`, once the desktop shows it.
std::optional<Window> shown_window(XConnection& x, const Child& scenario, const char* title) {
  std::optional<Window> window;
  eventually([&] { return (window = x.find_window(scenario.pid(), title)).has_value(); });
  return window;
}

class GtkShellScenario : public ::testing::TestWithParam<tsy::testing::ShellScenario> {};

TEST_P(GtkShellScenario, Runs) {
  XServer x_server;
  TempDir dir;
  Child scenario = start_scenario(dir, GetParam().name);
  for (const auto& line : GetParam().lines) ASSERT_TRUE(scenario.wait_for_line(line)) << line;
  EXPECT_EQ(scenario.wait_exit(), 0);
  for (const auto& line : scenario.seen()) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(EveryShell, GtkShellScenario, ::testing::ValuesIn(tsy::testing::shell_scenarios()),
                         [](const auto& scenario) { return scenario.param.name; });

// The update-like window: fixed page size 440 × 340 and no menu bar, centred (on the screen:
// no main window exists yet), a dialog without minimize; its close button asks its handler.
TEST(GtkShell, WindowsAsTheDesktopShowsThem) {
  XServer x_server;
  TempDir dir;
  XConnection x;
  Child scenario = start_scenario(dir, "Windows");
  ASSERT_TRUE(scenario.wait_for_line("create ok"));
  const auto update = shown_window(x, scenario, "Bridge update");
  const auto main = shown_window(x, scenario, "Bridge main");
  ASSERT_TRUE(update && main);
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

  // The handler refuses the first request.
  x.send_delete(*update);
  ASSERT_TRUE(scenario.wait_for_line("close handler 1"));
  EXPECT_TRUE(x.find_window(scenario.pid(), "Bridge update")) << "the refused close removed the window";
  scenario.write_line("continue");
  for (const char* step : {"close main", "close handler 2", "run exit-requested", "close update", "run exit"}) {
    ASSERT_TRUE(scenario.wait_for_line(step)) << step;
  }
  EXPECT_EQ(scenario.wait_exit(), 0);
}

// The bridge window's page calls the program and hears its events; a window limited to one
// command gets no other; the main window has none; a page from another origin in the
// bridge window reaches nothing, and the program's page there has the bridge again.
TEST(GtkShell, PageBridgeAndItsRights) {
  XServer x_server;
  TempDir dir;
  XConnection x;
  Child scenario = start_scenario(dir, "PageBridge");
  ASSERT_TRUE(scenario.wait_for_line("create ok"));
  const auto update = shown_window(x, scenario, "Bridge update");
  const auto main = shown_window(x, scenario, "Bridge main");
  ASSERT_TRUE(update && main);
  for (const char* step : {"bridge ok", "invoke ok", "version ok", "listen ok", "emit ok",
                           "limited window calls only its commands ok", "close limited"}) {
    ASSERT_TRUE(scenario.wait_for_line(step)) << step;
  }
  ASSERT_TRUE(scenario.wait_for_line("main probed"));
  EXPECT_TRUE(eventually([&] { return page_is_green(x, *main); })) << "the main window's page found a bridge";
  scenario.write_line("continue");

  ASSERT_TRUE(scenario.wait_for_line("navigate to data ok"));
  ASSERT_TRUE(scenario.wait_for_line("data page"));
  EXPECT_TRUE(eventually([&] { return page_is_green(x, *update); })) << "the other-origin page did not post";
  scenario.write_line("continue");
  for (const char* step : {"navigate back ok", "bridge again ok", "close main", "run exit-requested", "close update",
                           "run exit"}) {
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

// A link that leaves the backend's page goes to the desktop's default handler (a stand-in
// registered for https and mailto in a private mimeapps list) and the window stays.
TEST(GtkShell, LinksLeavingThePageGoToTheDefaultHandler) {
  XServer x_server;
  TempDir dir;
  XConnection x;
  const auto opened = dir.path() / "opened";
  const auto opener = dir.path() / "opener";
  tsy::testing::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  tsy::testing::write_file(dir.path() / "data" / "applications" / "tsy-test-opener.desktop",
                           "[Desktop Entry]\nType=Application\nName=Opener\nExec=" + opener.string() +
                               " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n");
  tsy::testing::write_file(dir.path() / "data" / "applications" / "mimeapps.list",
                           "[Default Applications]\nx-scheme-handler/https=tsy-test-opener.desktop\n"
                           "x-scheme-handler/mailto=tsy-test-opener.desktop\n");
  tsy::testing::write_file(
      dir.path() / "site" / "index.html",
      "<!doctype html><body style='margin:0;background:#00ff00'>"
      "<a href='https://example.invalid/docs' style='display:block;height:100px'>docs</a>"
      "<a href='mailto:someone@example.invalid' style='display:block;height:100px'>mail</a></body>");
  Child site({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
              (dir.path() / "site").string()},
             {});
  auto serving = site.read_line();
  ASSERT_TRUE(serving);
  const auto port_at = serving->find(" port ");
  ASSERT_NE(port_at, std::string::npos) << *serving;
  const std::string port = serving->substr(port_at + 6, serving->find(' ', port_at + 6) - port_at - 6);

  Child scenario({TSY_SHELL_SCENARIO_PATH}, {{"TSY_SCENARIO_URL", "http://127.0.0.1:" + port + "/"},
                                             {"HOME", dir.path().string()},
                                             {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                                             {"XDG_DATA_HOME", (dir.path() / "data").string()},
                                             {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                             {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                             {"GTK_USE_PORTAL", "0"},
                                             {"NO_AT_BRIDGE", "1"},
                                             {"GDK_BACKEND", "x11"}});
  ASSERT_TRUE(scenario.wait_for_line("navigate ok"));
  std::optional<Window> main;
  ASSERT_TRUE(eventually([&] { return (main = x.find_window(scenario.pid(), "Links main")).has_value(); }));
  ASSERT_TRUE(eventually([&] { return page_is_green(x, *main); })) << "the backend page did not show";

  struct LinkCase {
    int y;  // below the menu bar's top, inside the link
    std::string uri;
  };
  std::vector<std::string> expected;
  for (const LinkCase& link : {LinkCase{80, "https://example.invalid/docs"},
                               LinkCase{180, "mailto:someone@example.invalid"}}) {
    SCOPED_TRACE(link.uri);
    const std::string click = "xdotool mousemove --window " + std::to_string(*main) + " 60 " +
                              std::to_string(link.y) + " click 1";
    ASSERT_EQ(std::system(click.c_str()), 0);
    expected.push_back(link.uri);
    EXPECT_TRUE(eventually([&] {
      std::vector<std::string> lines;
      std::istringstream in(tsy::testing::read_file(opened));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return lines == expected;
    })) << tsy::testing::read_file(opened);
  }
  EXPECT_TRUE(page_is_green(x, *main)) << "the window left the backend's page";
  x.send_delete(*main);
  EXPECT_EQ(scenario.wait_exit(), 0);
}

// The restart starts the program file found at the program's path with the same arguments
// (after an update that is the new version) and ends this process with status 0.
TEST(GtkShell, RestartStartsTheProgramAtItsPathAgainWithTheSameArguments) {
  XServer x_server;
  TempDir dir;
  const auto program = dir.path() / "program";
  std::filesystem::copy_file(TSY_SHELL_SCENARIO_PATH, program);
  // Plain arguments and options the shell accepts (GTK's), with a value holding a space and
  // an empty one, and an option-like argument after "--".
  Child first({program.string(), "somefile.txt", "--class", "two words", "--name", "", "--", "--no-such-option"},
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
  EXPECT_EQ(*relaunched, "relaunched [" + program.string() +
                             "] [somefile.txt] [--class] [two words] [--name] [] [--] [--no-such-option]");
  EXPECT_EQ(first.wait_exit(), 0);
}

}  // namespace
}  // namespace tsy::gui
