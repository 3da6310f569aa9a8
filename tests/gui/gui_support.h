// Support for tests with real windows: a private X server, X11 window inspection, child
// processes with piped standard streams, and the session bus.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace tsy::gui {

using namespace std::chrono_literals;

// Generous: CI machines are slow and shared; this only bounds a hang.
inline constexpr std::chrono::seconds kPatience{90};

// Polls `condition` until it holds or `patience` has passed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds patience = kPatience);

using tsy::testing::TempDir;

// An Xvfb server on a free display (24-bit colour), set as DISPLAY for this process and
// its children while it lives.
class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

 private:
  pid_t pid_ = -1;
};

// A private session bus (dbus-daemon without service activation, so that nothing else
// starts on it), set as DBUS_SESSION_BUS_ADDRESS while it lives.
class BusDaemon {
 public:
  BusDaemon();
  ~BusDaemon();
  BusDaemon(const BusDaemon&) = delete;
  BusDaemon& operator=(const BusDaemon&) = delete;

 private:
  std::filesystem::path config_;
  pid_t pid_ = -1;
};

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// A connection to the X server named by DISPLAY.
class XConnection {
 public:
  XConnection();
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  // The mapped top-level windows of process `pid`.
  std::vector<Window> windows_of(pid_t pid);
  // The mapped top-level window of process `pid` titled `title`, if there is one.
  std::optional<Window> find_window(pid_t pid, const std::string& title);
  std::string title(Window window);
  std::pair<int, int> size(Window window);
  std::pair<int, int> position(Window window);  // on the screen
  std::optional<std::pair<int, int>> min_size(Window window);  // from WM_NORMAL_HINTS
  std::optional<std::pair<int, int>> max_size(Window window);
  std::string window_type(Window window);  // first _NET_WM_WINDOW_TYPE atom name
  // The sizes of the images in the window's _NET_WM_ICON, e.g. {16, 16}; empty without one.
  std::vector<std::pair<int, int>> icon_sizes(Window window);
  // Asks the window to close as a window manager's close button does.
  void send_delete(Window window);
  Image capture(Window window);

 private:
  Display* display_;
};

// A child process with its standard input and output on pipes and its standard error
// passed through.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of output, or nullopt at end of output or when none came in time.
  std::optional<std::string> read_line(std::chrono::milliseconds patience = kPatience);
  // Reads lines until one equals `line`; the lines read are kept in seen().
  bool wait_for_line(const std::string& line, std::chrono::milliseconds patience = kPatience);
  const std::vector<std::string>& seen() const { return seen_; }
  void write_line(const std::string& line);
  // Whether the process has ended (reaping it).
  bool ended();
  // The exit status once ended, or nullopt when the process did not exit normally in time
  // (it is killed on destruction).
  std::optional<int> wait_exit(std::chrono::milliseconds patience = kPatience);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::vector<std::string> seen_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace tsy::gui
