/*
 * Runs a private X server and session bus for GUI tests, starts the program under test with piped
 * streams, and inspects its windows through Xlib. The pieces meet in the process environment: the
 * two servers publish their addresses there with setenv, and later connections and children pick
 * them up, so the servers have to be constructed first. Windows are matched to a child by its pid,
 * then measured, captured or asked to close. Since programs and windows change on their own
 * schedule, waiting is done by polling against a steady-clock deadline.
 */
#include "gui_support.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

// Read by Child's constructor at the time it runs, so a DISPLAY or bus address set before then
// reaches the child.
extern char** environ;

namespace tsy::gui {

// The condition is tested before the clock, so it runs at least once even with zero patience. With
// 250 ms it is tested at about 0, 100, 200 and 300 ms, and the last failure returns false.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

namespace {

// Starts `argv` with a pipe on descriptor `fd`, reads one line from it and returns it with
// the child's pid.
std::pair<pid_t, std::string> start_and_read_line(std::vector<std::string> argv, int fd) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // If the pipe already landed on `fd`, dup2 would change nothing and the close would take away
    // the descriptor the child is meant to write to.
    if (pipe_fds[1] != fd) {
      ::dup2(pipe_fds[1], fd);
      ::close(pipe_fds[1]);
    }
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // Reading a byte at a time stops exactly at the newline. If exec fails, the child exits, the
  // last write end closes and read returns 0, so the line stays empty; both server constructors
  // take an empty line as a failed start.
  std::string line;
  char c;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(pipe_fds[0]);
  return {pid, line};
}

}  // namespace

XServer::XServer() {
  // Xvfb writes the display number it chose once it accepts connections.
  auto [pid, number] = start_and_read_line(
      {"Xvfb", "-displayfd", "9", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"}, 9);
  pid_ = pid;
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
}

// Waiting after the signal reaps the server, so it is gone when the destructor returns and leaves
// no zombie.
XServer::~XServer() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

BusDaemon::BusDaemon() {
  // The pid in the name keeps test processes running at the same time from overwriting each
  // other's configuration.
  config_ = std::filesystem::temp_directory_path() / ("tsy-bus-" + std::to_string(::getpid()) + ".conf");
  {
    std::FILE* out = std::fopen(config_.c_str(), "w");
    if (!out) throw std::runtime_error("cannot write the bus configuration");
    std::fputs(
        "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
        out);
    // Closing flushes the text to the file, which must happen before dbus-daemon starts and reads
    // it.
    std::fclose(out);
  }
  // With --nofork the daemon keeps the pid that fork returned, which the destructor signals and
  // waits for. The 9 in --print-address must match the descriptor passed as the last argument.
  auto [pid, address] = start_and_read_line(
      {"dbus-daemon", "--config-file=" + config_.string(), "--nofork", "--print-address=9"}, 9);
  pid_ = pid;
  if (address.empty()) throw std::runtime_error("dbus-daemon did not start");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

BusDaemon::~BusDaemon() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  std::filesystem::remove(config_);
}

// A null name makes Xlib use DISPLAY, so an XServer must already exist. The error handler set
// below applies to the whole process, not just this connection; failed requests then show up
// through return values.
XConnection::XConnection() : display_(XOpenDisplay(nullptr)) {
  if (!display_) throw std::runtime_error("cannot open the X display");
  // Windows come and go while the tests look at them; Xlib's default handler would end
  // the test on the first BadWindow.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

XConnection::~XConnection() { XCloseDisplay(display_); }

// Looks at the direct children of the root window, which XQueryTree lists from the bottom of the
// stack to the top.
std::vector<Window> XConnection::windows_of(pid_t pid) {
  Window root_return, parent;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<Window> found;
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count)) return found;
  const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    // A window may be destroyed after XQueryTree listed it; the call then returns 0 and the window
    // is skipped, as are unmapped ones.
    if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    Atom type;
    int format;
    unsigned long items, remaining;
    unsigned char* data = nullptr;
    // Success is also returned when the property does not exist, so the item count has to be
    // checked too. Xlib stores a 32-bit item in an unsigned long, hence the cast before comparing
    // with the pid.
    if (XGetWindowProperty(display_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                           &remaining, &data) == Success &&
        data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
      found.push_back(children[i]);
    }
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

std::optional<Window> XConnection::find_window(pid_t pid, const std::string& wanted) {
  for (Window window : windows_of(pid)) {
    if (title(window) == wanted) return window;
  }
  return std::nullopt;
}

// The length is counted in 32-bit units, so 1024 reads up to 4096 bytes of title. A window without
// the property gives an empty string.
std::string XConnection::title(Window window) {
  const Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long items, remaining;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(display_, window, name, 0, 1024, False, utf8, &type, &format, &items, &remaining, &data) ==
          Success &&
      data) {
    text.assign(reinterpret_cast<char*>(data), items);
  }
  if (data) XFree(data);
  return text;
}

std::pair<int, int> XConnection::size(Window window) {
  XWindowAttributes attributes;
  XGetWindowAttributes(display_, window, &attributes);
  return {attributes.width, attributes.height};
}

// Translates the window's own origin into root coordinates, which gives the place on the screen
// even if the window sits inside another one.
std::pair<int, int> XConnection::position(Window window) {
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  return {x, y};
}

std::optional<std::pair<int, int>> XConnection::max_size(Window window) {
  XSizeHints hints;
  long supplied = 0;
  // The flag tells whether the program set a maximum; without it the two fields carry no meaning.
  if (!XGetWMNormalHints(display_, window, &hints, &supplied) || !(hints.flags & PMaxSize)) return std::nullopt;
  return std::make_pair(hints.max_width, hints.max_height);
}

std::string XConnection::window_type(Window window) {
  const Atom property = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
  Atom type;
  int format;
  unsigned long items, remaining;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(display_, window, property, 0, 1, False, XA_ATOM, &type, &format, &items, &remaining,
                         &data) == Success &&
      data && items == 1) {
    // The property holds an atom number. XGetAtomName allocates the matching name, so it is copied
    // and then freed.
    char* text = XGetAtomName(display_, *reinterpret_cast<Atom*>(data));
    if (text) {
      name = text;
      XFree(text);
    }
  }
  if (data) XFree(data);
  return name;
}

std::vector<std::pair<int, int>> XConnection::icon_sizes(Window window) {
  const Atom property = XInternAtom(display_, "_NET_WM_ICON", False);
  Atom type;
  int format;
  unsigned long items, remaining;
  unsigned char* data = nullptr;
  std::vector<std::pair<int, int>> sizes;
  if (XGetWindowProperty(display_, window, property, 0, 1L << 22, False, XA_CARDINAL, &type, &format, &items,
                         &remaining, &data) == Success &&
      data && format == 32) {
    // Width, height, then width × height pixels, for each image; Xlib hands 32-bit items as longs.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    // The bound guarantees that both header values can be read. For 16 × 16 and 48 × 48 images,
    // the second header is at 2 + 256 = 258 and the end at 258 + 2 + 2304 = 2562, which equals the
    // item count and stops the loop.
    for (unsigned long at = 0; at + 2 <= items;) {
      const unsigned long width = values[at], height = values[at + 1];
      sizes.emplace_back(static_cast<int>(width), static_cast<int>(height));
      at += 2 + width * height;
    }
  }
  if (data) XFree(data);
  return sizes;
}

std::optional<std::pair<int, int>> XConnection::min_size(Window window) {
  XSizeHints hints;
  long supplied = 0;
  if (!XGetWMNormalHints(display_, window, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
  return std::make_pair(hints.min_width, hints.min_height);
}

// Sends a request, not a kill: the program runs its own closing code and can exit with a normal
// status, which wait_exit then reports.
void XConnection::send_delete(Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &event);
  // No reply is awaited here, so without the flush the event could sit in Xlib's output buffer.
  XFlush(display_);
}

Image XConnection::capture(Window window) {
  auto [width, height] = size(window);
  // The X server refuses this for a window that is not viewable or reaches beyond the screen; the
  // result is then null.
  XImage* image = XGetImage(display_, window, 0, 0, width, height, AllPlanes, ZPixmap);
  if (!image) throw std::runtime_error("XGetImage failed");
  Image result{width, height, {}};
  result.pixels.reserve(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    // The mask keeps the 24 colour bits, so 0xff336699 becomes 0x336699 and compares equal to a
    // plain 0xRRGGBB value.
    for (int x = 0; x < width; ++x) result.pixels.push_back(XGetPixel(image, x, y) & 0xffffff);
  }
  XDestroyImage(image);
  return result;
}

// The first argument must be a path, since execve does not search PATH.
Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env) {
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of this and later children; a stray copy of a write
  // end would hold back end of file. The copies dup2 puts on standard input and output do not
  // inherit the flag and stay open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    auto equals = text.find('=');
    // Splits at the first equals sign, so "A=b=c" gives name A and value "b=c".
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Going through a map lets an extra value replace the inherited one instead of adding a second
  // entry with the same name.
  for (const auto& [name, value] : extra_env) env[name] = value;
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    // These arrays hold pointers into argv and env_text, whose strings must stay unchanged until
    // execve.
    std::vector<char*> args, envp;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (const auto& entry : env_text) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Child::~Child() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(in_);
  ::close(out_);
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // Buffered lines come before the deadline check, so they are returned even with no time left.
    // If "ab\ncd" arrives, "ab" is returned and "cd" waits for its newline.
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      seen_.push_back(line);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd poll_fd{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides. A closed
    // pipe also wakes poll, and the read below then returns 0.
    if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::read(out_, chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

bool Child::wait_for_line(const std::string& line, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // Passing on the remaining time makes one deadline cover all lines; a child that keeps
    // printing other lines cannot extend it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto next = read_line(left);
    if (!next) return false;
    if (*next == line) return true;
  }
}

void Child::write_line(const std::string& line) {
  std::string text = line + "\n";
  if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("writing to the child failed");
  }
}

bool Child::ended() {
  // waitpid returns 0 while the child runs, so status_ is meaningful once reaped_ is set. The flag
  // also prevents a second wait on a pid already collected.
  if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds patience) {
  if (!eventually([&] { return ended(); }, patience)) return std::nullopt;
  // Drain what is left of the output.
  while (read_line(std::chrono::milliseconds(1000))) {
  }
  // Death by a signal gives nullopt, just as running out of time does.
  return WIFEXITED(status_) ? std::optional<int>(WEXITSTATUS(status_)) : std::nullopt;
}

}  // namespace tsy::gui
