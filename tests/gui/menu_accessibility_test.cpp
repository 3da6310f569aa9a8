// The real tsy-desktop's menu bar as a screen reader reads it, through the accessibility bus:
// the two menus named "Help" are told apart by their descriptions.
#include <gtest/gtest.h>
#include <signal.h>

#include "accessibility.h"
#include "gui_support.h"

namespace tsy::gui {
namespace {

TEST(MenuBar, ScreenReadersTellTheTwoHelpMenusApart) {
  XServer x_server;
  BusDaemon bus_daemon;
  TempDir dir;
  Child a11y_launcher({AT_SPI_BUS_LAUNCHER, "--launch-immediately"}, {});
  {
    e2e::AccessibilityBus a11y;
    // The program alone in a folder of its own: no backend comes up, the menu bar does.
    const auto stage = dir.path() / "stage";
    std::filesystem::create_directories(stage);
    std::filesystem::copy_file(TSY_DESKTOP_PATH, stage / "tsy-desktop");
    Child app({(stage / "tsy-desktop").string()}, {{"HOME", (dir.path() / "home").string()},
                                                    {"XDG_STATE_HOME", (dir.path() / "state").string()},
                                                    {"XDG_DATA_HOME", (dir.path() / "data").string()},
                                                    {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                                                    {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                                    {"GTK_USE_PORTAL", "0"},
                                                    {"GDK_BACKEND", "x11"}});

    // The program adds its own "Help" to a bar that is already up: GTK makes every item anew.
    std::vector<e2e::AccessibleNode> entries;
    EXPECT_TRUE(eventually([&] { return (entries = a11y.menu_bar(app.pid(), "Tessaly")).size() == 5; }))
        << entries.size() << " entries";
    std::vector<std::pair<std::string, std::string>> read;
    for (const auto& entry : entries) read.emplace_back(entry.name, entry.description);
    EXPECT_EQ(read, (std::vector<std::pair<std::string, std::string>>{{"File", ""},
                                                                      {"Edit", ""},
                                                                      {"Window", ""},
                                                                      {"Help", "About Tessaly"},
                                                                      {"Help", "Software updates"}}));

    XConnection x;
    EXPECT_TRUE(eventually([&] {
      for (Window window : x.windows_of(app.pid())) x.send_delete(window);
      return app.ended();
    }));
  }
  ::kill(a11y_launcher.pid(), SIGTERM);
  a11y_launcher.wait_exit();
}

}  // namespace
}  // namespace tsy::gui
