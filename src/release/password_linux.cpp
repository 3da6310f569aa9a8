/*
 * Asks for passwords on the controlling terminal, whatever standard input is connected to.
 * ask_terminal() opens it once and calls ask() for each prompt; ask() holds an EchoOff while it
 * reads, so every way out of the reading loop restores the settings.
 */
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"
#include "release/password.h"

namespace tsy::release::detail {
namespace {

// Continues after short writes and interruptions. Other failures are dropped, so a prompt that
// cannot be shown does not stop the reading.
void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

// Puts the terminal's settings back when it goes.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    // Only echo goes off. In the terminal's usual line mode, Backspace still works and input
    // arrives once Enter is pressed.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH discards unread input, so keys pressed before the prompt do not end up in the
    // password.
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  // Stays false if the settings could not be read or changed, so the destructor never applies an
  // unfilled `saved_`.
  bool active_ = false;
};

std::expected<std::string, std::string> ask(int tty, std::string_view prompt) {
  std::string line;
  {
    // The prompt shows once echo is off: what is typed after it never shows.
    EchoOff quiet(tty);
    write_text(tty, prompt);
    // One deadline for the whole line; neither a key press nor a signal restarts it.
    const auto deadline = std::chrono::steady_clock::now() + kTypingBound;
    for (;;) {
      // Rounded up, so 0.4 ms left still waits 1 ms instead of counting as expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{.fd = tty, .events = POLLIN, .revents = 0};
      const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) return std::unexpected(std::string(kNotTyped));
      char c;
      const ssize_t got = polled < 0 ? -1 : ::read(tty, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      // Zero means end of input, such as a hang-up or Ctrl+D on an empty line.
      if (got <= 0) return std::unexpected(std::string("the terminal closed while asking for the password"));
      if (c == '\n') break;
      line += c;
    }
  }
  write_text(tty, "\n");
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

}  // namespace

// The first failed prompt ends the call, and no earlier answers are returned.
std::expected<std::vector<std::string>, std::string> ask_terminal(std::span<const std::string_view> prompts) {
  const platform::UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty) return std::unexpected(std::string(kNoTerminal));
  std::vector<std::string> answers;
  for (const auto prompt : prompts) {
    auto answer = ask(tty.get(), prompt);
    if (!answer) return std::unexpected(answer.error());
    answers.push_back(std::move(*answer));
  }
  return answers;
}

}  // namespace tsy::release::detail
