// A scriptable runtime for tests. It runs the "script" named by its first argument, as the
// real runtime runs its script entry; each line is one step:
//   stdout TEXT / stderr TEXT   write TEXT and a line feed (escapes \n \r \t \\ \xHH)
//   raw-stdout TEXT             write TEXT without a line feed
//   long N                      write a line of N 'x' to standard output
//   flood N                     write N numbered lines "flood line I" to standard error
//   sleep MS                    pause
//   record PATH                 write pid, session id, open descriptors, arguments and the
//                               TSY_* environment to PATH (atomically)
//   kill-keeper                 SIGKILL to its parent, the keeper (or try to)
//   await-file PATH             block until PATH exists
//   await-stdin-eof             block until standard input is closed
//   exit CODE                   exit with CODE
//   kill-self SIGNAL            end by the signal
//   hang                        wait until killed
//   raw-flood N                 write N 'x' to standard output without a line feed
//   spawn-tree DIR              start a detached child (own process group, keeps the pipes)
//                               and a double-forked daemon (setsid, standard streams on
//                               /dev/null); each writes its pid to DIR/child.pid or
//                               DIR/daemon.pid and waits until killed
// Pids (and the session id) are written as /proc shows them, that is as the test sees them
// also when the keeper holds the tree in a PID namespace of its own.
//   trap-term PATH              on SIGTERM, write "saved" to PATH, then exit with 0
//   ignore-term                 ignore SIGTERM
//   serve HTML                  answer every HTTP request on a port of 127.0.0.1 with HTML
//                               (escapes as for stdout) and announce the address
//   await-request               block until a request has been answered
// A script that runs out exits with status 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char kind = text[++i];
    switch (kind) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x':
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      default: out += kind;
    }
  }
  return out;
}

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (count <= 0) std::exit(120);
    done += static_cast<size_t>(count);
  }
}

// The pid and the session id of this process as /proc shows them (fields 1 and 6 of stat).
std::pair<long, long> outside_ids() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  char state;
  long parent, group, session;
  rest >> state >> parent >> group >> session;
  return {std::stol(text), session};
}

void record(const std::string& path, int argc, char** argv) {
  const auto [pid, session] = outside_ids();
  std::ostringstream out;
  out << "pid " << pid << "\n";
  out << "sid " << session << "\n";
  out << "fds";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::string name = entry.path().filename();
    // The listing's own descriptor shows up too; it is not inherited.
    if (std::filesystem::read_symlink(entry.path()).string().find("/proc/") == std::string::npos) out << " " << name;
  }
  out << "\n";
  for (int i = 1; i < argc; ++i) out << "arg " << argv[i] << "\n";
  for (const char* name : {"TSY_HOME", "TSY_TELEMETRY_DISABLED"}) {
    const char* value = std::getenv(name);
    out << "env " << name << "=" << (value ? value : "<unset>") << "\n";
  }
  std::string temporary = path + ".part";
  std::ofstream(temporary) << out.str();
  std::filesystem::rename(temporary, path);
}

void write_pid_file(const std::string& path) {
  std::string temporary = path + ".part";
  std::ofstream(temporary) << outside_ids().first << "\n";
  std::filesystem::rename(temporary, path);
}

[[noreturn]] void hang() {
  for (;;) ::pause();
}

void spawn_tree(const std::string& dir) {
  if (::fork() == 0) {
    ::setpgid(0, 0);
    write_pid_file(dir + "/child.pid");
    hang();
  }
  pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    if (::fork() == 0) {
      int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      write_pid_file(dir + "/daemon.pid");
      hang();
    }
    ::_exit(0);
  }
  ::waitpid(middle, nullptr, 0);
}

std::string saved_path;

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
        std::lock_guard lock(served_mutex);
        ++served;
      }
      served_changed.notify_all();
    }
  }).detach();
  write_all(1, "tsy web: http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  std::istringstream script;
  {
    // Read whole and closed again, so that no descriptor of ours shows in a record.
    std::ifstream file(argv[1]);
    if (!file) return 101;
    std::ostringstream text;
    text << file.rdbuf();
    script.str(text.str());
  }
  for (std::string line; std::getline(script, line);) {
    std::string verb = line.substr(0, line.find(' '));
    std::string arg = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
    if (verb == "stdout") {
      write_all(1, unescape(arg) + "\n");
    } else if (verb == "stderr") {
      write_all(2, unescape(arg) + "\n");
    } else if (verb == "raw-stdout") {
      write_all(1, unescape(arg));
    } else if (verb == "long") {
      write_all(1, std::string(std::stoul(arg), 'x') + "\n");
    } else if (verb == "flood") {
      std::string lines;
      for (unsigned long i = 1, n = std::stoul(arg); i <= n; ++i) lines += "flood line " + std::to_string(i) + "\n";
      write_all(2, lines);
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (verb == "record") {
      record(arg, argc, argv);
    } else if (verb == "await-stdin-eof") {
      char buffer[256];
      while (::read(0, buffer, sizeof buffer) > 0) {
      }
    } else if (verb == "exit") {
      return std::stoi(arg);
    } else if (verb == "await-file") {
      while (!std::filesystem::exists(arg)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (verb == "kill-keeper") {
      ::kill(::getppid(), SIGKILL);
    } else if (verb == "kill-self") {
      ::kill(::getpid(), std::stoi(arg));
    } else if (verb == "hang") {
      hang();
    } else if (verb == "raw-flood") {
      std::string chunk(1 << 20, 'x');
      for (unsigned long left = std::stoul(arg); left > 0;) {
        size_t count = std::min<unsigned long>(left, chunk.size());
        write_all(1, chunk.substr(0, count));
        left -= count;
      }
    } else if (verb == "spawn-tree") {
      spawn_tree(arg);
    } else if (verb == "trap-term") {
      saved_path = arg;
      ::signal(SIGTERM, save_and_exit);
    } else if (verb == "ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (verb == "serve") {
      serve(unescape(arg));
    } else if (verb == "await-request") {
      std::unique_lock lock(served_mutex);
      served_changed.wait(lock, [] { return served > 0; });
    } else if (!verb.empty()) {
      return 102;
    }
  }
  return 0;
}
