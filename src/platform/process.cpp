#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/unique_fd.h"

extern char** environ;

namespace tsy::platform {
namespace {

// glibc's <sys/pidfd.h> lacks C++ linkage in this release; the system calls are direct.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_kill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

}  // namespace

struct OutputChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<OutputEvent> events;
  bool sender_gone = false;
  bool receiver_gone = false;

  void send(OutputEvent event) {
    std::lock_guard lock(mutex);
    if (receiver_gone) return;
    events.push_back(std::move(event));
    changed.notify_one();
  }

  void finish() {
    std::lock_guard lock(mutex);
    sender_gone = true;
    changed.notify_one();
  }
};

OutputReceiver::OutputReceiver(std::shared_ptr<OutputChannel> channel) : channel_(std::move(channel)) {}

OutputReceiver::~OutputReceiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_gone = true;
  channel_->events.clear();
}

std::optional<OutputEvent> OutputReceiver::recv() {
  std::unique_lock lock(channel_->mutex);
  channel_->changed.wait(lock, [&] { return !channel_->events.empty() || channel_->sender_gone; });
  if (channel_->events.empty()) return std::nullopt;
  OutputEvent event = std::move(channel_->events.front());
  channel_->events.pop_front();
  return event;
}

Child::Child(int pid, int pidfd, int stdin_fd) : pid_(pid), pidfd_(pidfd), stdin_fd_(stdin_fd) {}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), pidfd_(std::exchange(other.pidfd_, -1)), stdin_fd_(std::exchange(other.stdin_fd_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (stdin_fd_ >= 0) ::close(std::exchange(stdin_fd_, -1));
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
}

bool Child::kill() {
  if (pidfd_ < 0) return false;
  // The pidfd keeps naming this process even after it was reaped, so a late kill can
  // never reach a process that reused the pid; ESRCH means it has already ended.
  return pidfd_kill(pidfd_) == 0 || errno == ESRCH;
}

std::string executable_file_name(std::string_view name, bool windows) {
  std::string file(name);
  if (windows && !file.ends_with(".exe")) file += ".exe";
  return file;
}

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

std::string system_message(int error) { return std::generic_category().message(error); }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_message(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// One stream of the child as the pump reads it: lines are cut here so that each event
// carries whole lines, however the bytes arrived.
struct Stream {
  UniqueFd fd;
  bool is_stdout;
  std::string partial;
};

class Pump {
 public:
  Pump(UniqueFd out, UniqueFd err, UniqueFd pidfd, std::shared_ptr<OutputChannel> channel)
      : streams_{Stream{std::move(out), true, {}}, Stream{std::move(err), false, {}}},
        pidfd_(std::move(pidfd)),
        channel_(std::move(channel)) {}

  // One thread serves both pipes and the exit, so the termination is sent only after
  // everything the process wrote before it ended.
  void run() {
    while (streams_[0].fd || streams_[1].fd || pidfd_) {
      pollfd fds[3] = {{streams_[0].fd.get(), POLLIN, 0}, {streams_[1].fd.get(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        channel_->send(ReadError{system_message(errno)});
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents) drain(streams_[i]);
      }
      if (fds[2].revents) {
        for (auto& stream : streams_) drain(stream);
        reap();
      }
    }
    channel_->finish();
  }

 private:
  void drain(Stream& stream) {
    char buffer[65536];
    while (stream.fd) {
      ssize_t count = ::read(stream.fd.get(), buffer, sizeof buffer);
      if (count > 0) {
        feed(stream, std::string_view(buffer, static_cast<size_t>(count)));
      } else if (count == 0) {
        if (!stream.partial.empty()) send(stream, std::exchange(stream.partial, {}));
        stream.fd.reset();
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN) {
        return;
      } else {
        channel_->send(ReadError{system_message(errno)});
        stream.fd.reset();
      }
    }
  }

  void feed(Stream& stream, std::string_view data) {
    size_t start = 0;
    for (size_t end; (end = data.find('\n', start)) != std::string_view::npos; start = end + 1) {
      stream.partial.append(data.substr(start, end + 1 - start));
      send(stream, std::exchange(stream.partial, {}));
    }
    stream.partial.append(data.substr(start));
  }

  void send(const Stream& stream, std::string bytes) {
    if (stream.is_stdout) {
      channel_->send(Stdout{std::move(bytes)});
    } else {
      channel_->send(Stderr{std::move(bytes)});
    }
  }

  void reap() {
    siginfo_t info{};
    int result;
    do {
      result = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED);
    } while (result != 0 && errno == EINTR);
    pidfd_.reset();
    if (result != 0) {
      channel_->send(ReadError{system_message(errno)});
      return;
    }
    Terminated terminated;
    if (info.si_code == CLD_EXITED) {
      terminated.code = info.si_status;
    } else {
      terminated.signal = info.si_status;
    }
    channel_->send(terminated);
  }

  Stream streams_[2];
  UniqueFd pidfd_;
  std::shared_ptr<OutputChannel> channel_;
};

// Child side of the fork: only async-signal-safe calls from here to exec.
[[noreturn]] void exec_child(pid_t parent, int in, int out, int err, int report, const char* program,
                             char* const argv[], char* const envp[]) {
  // The kernel kills the child when the forking thread ends; if the parent was already
  // gone before the request took effect, nobody would ever do that.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  ::setsid();
  const int targets[3] = {in, out, err};
  for (int target = 0; target < 3; ++target) {
    // dup2 onto itself would keep the close-on-exec flag.
    if (targets[target] == target) {
      ::fcntl(target, F_SETFD, 0);
    } else {
      ::dup2(targets[target], target);
    }
  }
  // Descriptors the shell opened without close-on-exec must not reach the runtime.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, envp);
  int error = errno;
  [[maybe_unused]] auto ignored = ::write(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

Command::Command(const std::filesystem::path& dir, std::string_view name)
    : program_(dir / executable_file_name(name, kWindows)) {}

Command& Command::env(std::string name, std::string value) {
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::args(std::vector<std::string> values) {
  for (auto& value : values) args_.push_back(std::move(value));
  return *this;
}

std::expected<Spawned, std::string> Command::spawn() const {
  // Everything the child needs is prepared before the fork.
  std::string program = program_.string();
  std::vector<char*> argv{program.data()};
  std::vector<std::string> args = args_;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_entries;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : env_) replaced = replaced || key == name;
    if (!replaced) env_entries.emplace_back(text);
  }
  for (const auto& [key, value] : env_) env_entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(system_message(errno));
  if (pid == 0) {
    exec_child(parent, in->read.get(), out->write.get(), err->write.get(), report->write.get(), program.c_str(),
               argv.data(), envp.data());
  }
  in->read.reset();
  out->write.reset();
  err->write.reset();
  report->write.reset();

  auto fail = [&](int error) -> std::unexpected<std::string> {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(system_message(error));
  };

  // The report pipe closes on a successful exec; otherwise it carries the exec's errno.
  int exec_error = 0;
  ssize_t count;
  while ((count = ::read(report->read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (count == sizeof exec_error) return fail(exec_error);

  UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd) {
    int error = errno;
    ::kill(pid, SIGKILL);
    return fail(error);
  }
  UniqueFd pump_pidfd(::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 0));
  if (!pump_pidfd) {
    int error = errno;
    pidfd_kill(pidfd.get());
    return fail(error);
  }
  ::fcntl(out->read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err->read.get(), F_SETFL, O_NONBLOCK);

  auto channel = std::make_shared<OutputChannel>();
  try {
    std::thread([pump = std::make_shared<Pump>(std::move(out->read), std::move(err->read), std::move(pump_pidfd),
                                               channel)] { pump->run(); })
        .detach();
  } catch (const std::system_error& error) {
    pidfd_kill(pidfd.get());
    return fail(error.code().value());
  }
  return Spawned{OutputReceiver(std::move(channel)), Child(pid, pidfd.release(), in->write.release())};
}

}  // namespace tsy::platform
