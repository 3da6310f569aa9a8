// The real tsy-desktop as a desktop user meets it: the command line answered without a
// display, and one instance per session that a second launch brings to the front.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "gui_support.h"
#include "session_bus.h"

namespace tsy::gui {
namespace {

std::vector<nlohmann::json> read_records(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(in, line);) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object()) records.push_back(std::move(record));
  }
  return records;
}

std::size_t count_records(const std::filesystem::path& log, const std::string& who, const std::string& what) {
  std::size_t count = 0;
  for (const auto& record : read_records(log)) count += record["who"] == who && record["what"] == what;
  return count;
}

std::map<std::string, std::string> private_folders(const std::filesystem::path& home) {
  return {{"HOME", (home / "home").string()},
          {"XDG_STATE_HOME", (home / "state").string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"NO_AT_BRIDGE", "1"},
          {"GTK_USE_PORTAL", "0"},
          {"GDK_BACKEND", "x11"}};
}

struct CommandLineCase {
  std::vector<std::string> args;
  int status;
  std::string first_line;  // of standard output; empty: none at all
};

// Answered before anything starts: no display is needed and no folder is made.
TEST(CommandLine, IsAnsweredWithoutADisplayOrAnythingStarted) {
  const std::vector<CommandLineCase> cases{
      {{"--version"}, 0, "tsy-desktop " TSY_VERSION},
      {{"--help"}, 0, "Usage:"},
      {{"--no-such-option"}, 2, ""},
      {{"--version", "--no-such-option"}, 2, ""},
      {{"--no-such-option", "somefile.txt"}, 2, ""},
      {{"--version", "somefile.txt"}, 0, "tsy-desktop " TSY_VERSION},
      // A plain argument is the program's own: the start goes on, to the display it lacks.
      {{"somefile.txt"}, 101, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.args.front() + (test.args.size() > 1 ? " " + test.args[1] : ""));
    TempDir dir;
    auto env = private_folders(dir.path());
    env["DISPLAY"] = "";
    env["WAYLAND_DISPLAY"] = "";
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    std::vector<std::string> argv{TSY_DESKTOP_PATH};
    argv.insert(argv.end(), test.args.begin(), test.args.end());
    Child app(argv, env);
    auto first = app.read_line();
    EXPECT_EQ(app.wait_exit(), test.status);
    EXPECT_EQ(first.value_or(""), test.first_line);
    if (test.args.front() == "--help") {
      bool lists_version = false;
      for (const auto& line : app.seen()) lists_version |= line.find("--version") != std::string::npos;
      EXPECT_TRUE(lists_version);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "state"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
  }
}

// The X window that has the input focus, or its top-level ancestor below the root.
Window focused_top_level(Display* display) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  const Window root = DefaultRootWindow(display);
  while (focus != 0 && focus != PointerRoot && focus != root) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, focus, &root_return, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    if (parent == root) return focus;
    focus = parent;
  }
  return 0;
}

// Whether `upper` lies above `lower` in the root window's stacking order.
bool stacked_above(Display* display, Window upper, Window lower) {
  Window root_return, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return false;
  int upper_at = -1, lower_at = -1;
  for (unsigned i = 0; i < count; ++i) {
    if (children[i] == upper) upper_at = static_cast<int>(i);
    if (children[i] == lower) lower_at = static_cast<int>(i);
  }
  if (children) XFree(children);
  return upper_at > lower_at && lower_at >= 0;
}

// The backend runtimes (the demo backend's script under Node.js, not its keeper) whose
// environment names `tsy_home` as the backend's home.
std::size_t runtimes_with_home(const std::filesystem::path& tsy_home) {
  const std::string wanted = "TSY_HOME=" + tsy_home.string();
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    if (tsy::testing::read_file(entry.path() / "comm") == "tsy-keeper\n") continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    for (std::string variable; std::getline(in, variable, '\0');) {
      if (variable == wanted) {
        ++count;
        break;
      }
    }
  }
  return count;
}

// A second launch hands itself to the running instance, which raises and focuses its main
// window; the second process ends with status 0 and starts no backend of its own. Both are
// started with plain arguments (and all after "--"), which are the program's own: they
// start it as any launch.
TEST(SingleInstance, ASecondLaunchRaisesTheFirstAndEnds) {
  XServer x_server;
  BusDaemon bus_daemon;
  TempDir dir;
  XConnection x;
  const auto env = private_folders(dir.path());
  const auto log = dir.path() / "state" / "com.mallowfen.tsy-desktop" / "logs" / "tsy-desktop.jsonl";
  const auto tsy_home = dir.path() / "data" / "com.mallowfen.tsy-desktop" / "tsy-home";

  Child first({TSY_DESKTOP_PATH, "somefile.txt", "--", "--no-such-option"}, env);
  std::optional<Window> main;
  ASSERT_TRUE(eventually([&] { return (main = x.find_window(first.pid(), "Tessaly")) || first.ended(); }));
  ASSERT_TRUE(main) << "no main window; the program ended with " << first.wait_exit().value_or(-1);
  ASSERT_TRUE(eventually([&] { return count_records(log, "backend", "ready") == 1; })) << "the backend did not come up";

  // Another client's window on top of it, with the input focus.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = False;
  const Window cover = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 1920, 1080, 0, CopyFromParent,
                                     InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  XMapRaised(display, cover);
  XSync(display, False);
  ASSERT_TRUE(eventually([&] {
    XSetInputFocus(display, cover, RevertToParent, CurrentTime);
    XSync(display, False);
    return focused_top_level(display) == cover && stacked_above(display, cover, *main);
  }));

  Child second({TSY_DESKTOP_PATH, "other file.txt"}, env);
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_TRUE(eventually([&] {
    XSync(display, False);
    return focused_top_level(display) == *main && stacked_above(display, *main, cover);
  })) << "the main window was not raised and focused";
  ASSERT_TRUE(eventually([&] { return count_records(log, "app", "activate") == 1; }));
  for (const auto& record : read_records(log)) {
    if (record["who"] == "app" && record["what"] == "activate") {
      EXPECT_EQ(record["result"], "second launch: main window raised");
    }
  }
  EXPECT_EQ(count_records(log, "backend", "spawn"), 1u);
  EXPECT_EQ(runtimes_with_home(tsy_home), 1u);
  EXPECT_FALSE(first.ended());
  XDestroyWindow(display, cover);
  XCloseDisplay(display);

  for (Window window : x.windows_of(first.pid())) x.send_delete(window);
  EXPECT_EQ(first.wait_exit(), 0);
}

// A launch while the running instance is ending: the name is still that instance's, which
// leaves the bus without answering the launch. The launch waits for the name and starts as
// the instance (it used to end with "Failed to register" and status 1).
TEST(SingleInstance, ALaunchWhileTheInstanceLeavesStartsAsTheInstance) {
  XServer x_server;
  BusDaemon bus_daemon;
  TempDir dir;
  XConnection x;
  LeavingInstance leaving("com.mallowfen.tsy-desktop", std::chrono::milliseconds(1500));
  ASSERT_TRUE(leaving.owns_the_name());
  Child program({TSY_DESKTOP_PATH}, private_folders(dir.path()));
  std::optional<Window> main;
  ASSERT_TRUE(eventually([&] { return (main = x.find_window(program.pid(), "Tessaly")) || program.ended(); }));
  ASSERT_TRUE(main) << "no main window; the program ended with " << program.wait_exit().value_or(-1);
  EXPECT_GE(leaving.calls(), 1) << "the launch never asked the leaving instance";
  for (Window window : x.windows_of(program.pid())) x.send_delete(window);
  EXPECT_EQ(program.wait_exit(), 0);
}

}  // namespace
}  // namespace tsy::gui
