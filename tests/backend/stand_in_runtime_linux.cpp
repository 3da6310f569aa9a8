#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "child_program.h"
#include "stand_in_runtime.h"

namespace stand_in {
namespace {

// The pid and the session id of this process as /proc shows them (fields 1 and 6 of stat).
std::pair<long, long> outside_ids() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name in parentheses may hold spaces or a ')', so the fields are counted from the
  // last ')'. With "42 (a b) S 7 42 40 ..." the rest starts at "S", and the fourth value read is
  // the session, 40.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  char state;
  long parent, group, session;
  rest >> state >> parent >> group >> session;
  return {std::stol(text), session};
}

void write_pid_file(const std::string& path) { write_atomically(path, std::to_string(outside_ids().first) + "\n"); }

std::string saved_path;

// Sticks to plain system calls, since SIGTERM can interrupt the program anywhere, even inside an
// allocation. _exit skips destructors and exit handlers for the same reason.
void save_and_exit(int) {
  int fd = ::open(saved_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  [[maybe_unused]] auto ignored = ::write(fd, "saved\n", 6);
  ::close(fd);
  ::_exit(0);
}

std::mutex served_mutex;
std::condition_variable served_changed;
int served = 0;

// A page server on its own thread: one request at a time, each answered with `html` and
// the connection closed.
void serve(const std::string& html) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one; getsockname then puts it into this same
  // struct for the line printed at the end.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::exit(121);
  }
  std::thread([listener, html] {
    const std::string response = "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                 std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n" + html;
    for (;;) {
      int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      // The request head is read (up to its blank line) so that closing does not reset it.
      std::string request;
      char buffer[4096];
      // The whole request is searched after each read, because the blank line may be split between
      // two reads.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t count = ::read(connection, buffer, sizeof buffer);
        if (count <= 0) break;
        request.append(buffer, static_cast<size_t>(count));
      }
      size_t done = 0;
      while (done < response.size()) {
        ssize_t count = ::write(connection, response.data() + done, response.size() - done);
        if (count <= 0) break;
        done += static_cast<size_t>(count);
      }
      ::shutdown(connection, SHUT_WR);
      ::close(connection);
      {
        // Counting under the lock keeps a waiter from checking the old count and then missing the
        // notification.
        std::lock_guard lock(served_mutex);
        ++served;
      }
      served_changed.notify_all();
    }
  }).detach();
  write_all(1, "tsy web: http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/\n");
}

}  // namespace

void write_all(int stream, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t count = ::write(stream, bytes.data() + done, bytes.size() - done);
    if (count <= 0) std::exit(120);
    done += static_cast<size_t>(count);
  }
}

void await_stdin_eof() {
  char buffer[256];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::string identity() {
  const auto [pid, session] = outside_ids();
  std::string text = "pid " + std::to_string(pid) + "\nsid " + std::to_string(session) + "\nfds";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The listing's own descriptor shows up too; it is not inherited.
    if (std::filesystem::read_symlink(entry.path()).string().find("/proc/") == std::string::npos) {
      text += " " + entry.path().filename().string();
    }
  }
  return text + "\n";
}

// Neither the child nor the daemon is waited for, so their pid files may not exist yet when this
// returns.
void spawn_tree(const std::string& dir) {
  if (::fork() == 0) {
    ::setpgid(0, 0);
    write_pid_file(dir + "/child.pid");
    // Must not return: the child would go on to the second fork and start a daemon of its own.
    tsy::testing::wait_to_be_killed();
  }
  pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    if (::fork() == 0) {
      int null = ::open("/dev/null", O_RDWR);
      // Drops the inherited streams, so the daemon does not keep a reader of this program's output
      // from seeing its end.
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      write_pid_file(dir + "/daemon.pid");
      tsy::testing::wait_to_be_killed();
    }
    ::_exit(0);
  }
  ::waitpid(middle, nullptr, 0);
}

void trap_term(const std::string& path) {
  saved_path = path;
  ::signal(SIGTERM, save_and_exit);
}

void ignore_term() { ::signal(SIGTERM, SIG_IGN); }

bool platform_verb(const std::string& verb, const std::string& arg) {
  if (verb == "kill-keeper") {
    ::kill(::getppid(), SIGKILL);
  } else if (verb == "kill-self") {
    ::kill(::getpid(), std::stoi(arg));
  } else if (verb == "serve") {
    serve(unescape(arg));
  } else if (verb == "await-request") {
    std::unique_lock lock(served_mutex);
    // The count is never reset, so this returns at once when a request was answered earlier.
    served_changed.wait(lock, [] { return served > 0; });
  } else {
    return false;
  }
  return true;
}

}  // namespace stand_in
