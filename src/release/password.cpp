#include "release/password.h"

#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/unique_fd.h"

namespace tsy::release {
namespace {

// A person gets ten minutes to type the password.
constexpr int kTypingTimeoutMs = 10 * 60 * 1000;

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
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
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
  bool active_ = false;
};

std::expected<std::string, std::string> ask_terminal(int tty, std::string_view prompt) {
  write_text(tty, prompt);
  std::string line;
  {
    EchoOff quiet(tty);
    for (;;) {
      pollfd ready{.fd = tty, .events = POLLIN, .revents = 0};
      const int polled = ::poll(&ready, 1, kTypingTimeoutMs);
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) return std::unexpected(std::string("no password typed within ten minutes"));
      char c;
      const ssize_t got = polled < 0 ? -1 : ::read(tty, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::unexpected(std::string("the terminal closed while asking for the password"));
      if (c == '\n') break;
      line += c;
    }
  }
  write_text(tty, "\n");
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

platform::UniqueFd open_terminal() {
  return platform::UniqueFd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
}

constexpr std::string_view kNoTerminal = "no terminal to ask for the password on: set TSY_RELEASE_PASSWORD";

}  // namespace

std::expected<std::string, std::string> read_password() {
  if (const char* value = std::getenv(kPasswordVariable)) return std::string(value);
  const auto tty = open_terminal();
  if (!tty) return std::unexpected(std::string(kNoTerminal));
  return ask_terminal(tty.get(), "Password: ");
}

std::expected<std::string, std::string> read_new_password() {
  std::string password;
  if (const char* value = std::getenv(kPasswordVariable)) {
    password = value;
  } else {
    const auto tty = open_terminal();
    if (!tty) return std::unexpected(std::string(kNoTerminal));
    auto first = ask_terminal(tty.get(), "Password: ");
    if (!first) return first;
    auto second = ask_terminal(tty.get(), "Password (one more time): ");
    if (!second) return second;
    const bool same = *first == *second;
    sodium_memzero(second->data(), second->size());
    if (!same) return std::unexpected(std::string("the passwords do not match"));
    password = std::move(*first);
  }
  if (password.empty())
    return std::unexpected(std::string("the password is empty (use -W for a key without one)"));
  return password;
}

}  // namespace tsy::release
