#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/cgroup_linux.h"
#include "platform/keeper_protocol.h"
#include "platform/process_output.h"
#include "platform/unique_fd.h"
#include "util/path_text.h"
#include "util/system_message.h"

extern char** environ;

namespace tsy::platform {
namespace {

// glibc's <sys/pidfd.h> lacks C++ linkage in this release; the system calls are direct.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

// The keeper holds the tree; this process reaches it through the keeper's pidfd and the
// control socket.
struct ChildTree {
  UniqueFd keeper_pidfd;
  UniqueFd control;
  UniqueFd stdin_fd;

  bool request(const keeper::Message& message) const {
    if (!control) return false;
    ssize_t sent;
    do {
      sent = ::send(control.get(), &message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    // A keeper that has closed its end has ended the whole tree before it exited.
    return sent == sizeof message || errno == EPIPE || errno == ECONNRESET;
  }
};

Child::Child() = default;
Child::Child(int pid, std::unique_ptr<ChildTree> tree) : pid_(pid), tree_(std::move(tree)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

bool Child::terminate(std::chrono::milliseconds grace) {
  if (!tree_ || !tree_->keeper_pidfd) return false;
  auto grace_ms = std::clamp<std::chrono::milliseconds::rep>(grace.count(), 0, INT32_MAX);
  tree_->request({keeper::Kind::Terminate, static_cast<std::int32_t>(grace_ms)});
  // The keeper exits once no process of the tree is left; its pidfd stays readable
  // from then on, also after the pump has reaped it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms) + std::chrono::seconds(1);
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd keeper{tree_->keeper_pidfd.get(), POLLIN, 0};
    int ready = ::poll(&keeper, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

bool Child::kill() { return tree_ && tree_->request({keeper::Kind::Kill}); }

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_message(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// How long the pump waits for the processes that a killed keeper left in the tree's cgroup to
// end once they are killed.
constexpr std::chrono::milliseconds kCgroupEndBound(1000);

// One stream of the child as the pump reads it.
struct Stream {
  UniqueFd fd;
  LineCutter lines;
};

class Pump {
 public:
  // `cgroup`: the folder of the tree's own cgroup, empty when it has none.
  Pump(UniqueFd out, UniqueFd err, UniqueFd control, UniqueFd keeper_pidfd, std::filesystem::path cgroup,
       std::shared_ptr<OutputChannel> channel)
      : streams_{Stream{std::move(out), LineCutter(true)}, Stream{std::move(err), LineCutter(false)}},
        control_(std::move(control)),
        keeper_(std::move(keeper_pidfd)),
        cgroup_(std::move(cgroup)),
        channel_(std::move(channel)) {}

  // One thread serves both pipes, the keeper's reports and the keeper's exit, so the
  // termination is sent only after everything the program wrote before it ended.
  void run() {
    while (streams_[0].fd || streams_[1].fd || control_ || keeper_) {
      pollfd fds[4] = {{streams_[0].fd.get(), POLLIN, 0},
                       {streams_[1].fd.get(), POLLIN, 0},
                       {control_.get(), POLLIN, 0},
                       {keeper_.get(), POLLIN, 0}};
      if (::poll(fds, 4, -1) < 0) {
        if (errno == EINTR) continue;
        channel_->send(ReadError{system_message(errno)});
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents) drain(streams_[i]);
      }
      if (fds[2].revents) read_reports();
      if (fds[3].revents) {
        // Whatever the keeper reported before it exited is still in the socket.
        read_reports();
        reap_keeper();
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
        stream.lines.feed(std::string_view(buffer, static_cast<size_t>(count)), *channel_);
      } else if (count == 0) {
        stream.lines.finish(*channel_);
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

  void read_reports() {
    while (control_) {
      keeper::Message message{};
      ssize_t count = ::recv(control_.get(), &message, sizeof message, MSG_DONTWAIT);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && errno == EAGAIN) return;
      if (count <= 0) {
        // End-of-file: the keeper has exited.
        control_.reset();
        return;
      }
      if (count == sizeof message && message.kind == keeper::Kind::Exited) {
        report_exit(message.signaled ? CLD_KILLED : CLD_EXITED, message.value);
      }
    }
  }

  void report_exit(int how, int status) {
    for (auto& stream : streams_) drain(stream);
    Terminated terminated;
    if (how == CLD_EXITED) {
      terminated.code = status;
    } else {
      terminated.signal = status;
    }
    channel_->send(terminated);
    exit_reported_ = true;
  }

  void reap_keeper() {
    // A keeper that ended as it should has removed the cgroup; one that was killed has left
    // the runtime's descendants in it. Before the reap, while the keeper's pid (in the
    // cgroup's name) cannot be another keeper's.
    if (!cgroup_.empty()) {
      if (auto ended = cgroup::kill_and_remove(cgroup_, kCgroupEndBound); !ended) {
        channel_->send(ReadError{"the process keeper's cgroup: " + ended.error()});
      }
    }
    siginfo_t info{};
    int result;
    do {
      result = ::waitid(P_PIDFD, static_cast<id_t>(keeper_.get()), &info, WEXITED);
    } while (result != 0 && errno == EINTR);
    keeper_.reset();
    if (exit_reported_) return;
    if (result != 0) {
      channel_->send(ReadError{system_message(errno)});
      return;
    }
    // The keeper was killed from outside before the program ended; the kernel then kills
    // the program (its parent-death signal), so the keeper's end stands for the program's.
    channel_->send(ReadError{"the process keeper ended before the program"});
    report_exit(info.si_code, info.si_status);
  }

  Stream streams_[2];
  UniqueFd control_;
  UniqueFd keeper_;
  std::filesystem::path cgroup_;
  std::shared_ptr<OutputChannel> channel_;
  bool exit_reported_ = false;
};

// Starts the keeper with `sources` as its descriptors 0-3, in a session of its own (no
// terminal's signals reach it; it answers only to its socket), with no signal blocked and no
// other descriptor. posix_spawn shares this process's memory until the exec instead of
// copying it as fork does: fork's copy of this large process held the main thread up for
// about 30 ms while the first window was being created. The error is the exec's errno.
std::expected<pid_t, int> spawn_keeper(const int (&sources)[4], const char* keeper, char* const argv[],
                                       char* const envp[]) {
  // Out of the way first, so that no source is overwritten by an earlier target.
  UniqueFd moved[4];
  for (int i = 0; i < 4; ++i) {
    moved[i].reset(::fcntl(sources[i], F_DUPFD_CLOEXEC, 4));
    if (!moved[i]) return std::unexpected(errno);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  for (int i = 0; i < 4; ++i) ::posix_spawn_file_actions_adddup2(&actions, moved[i].get(), i);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  sigset_t none;
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, keeper, &actions, &attributes, argv, envp);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::unexpected(error);
  return pid;
}

// How long the keeper may take to start the program and answer.
constexpr int kStartBoundMs = 10000;

// How the keeper holds the tree where it has no PID namespace, as it says before Started.
struct Hold {
  std::string no_namespace;  // why; empty with a namespace
  std::filesystem::path cgroup;
  std::string no_cgroup;  // why

  std::string note() const {
    if (no_namespace.empty()) return {};
    const std::string lost = "no PID namespace (" + no_namespace + ")";
    if (!cgroup.empty()) return lost + ": holding the runtime's processes in the cgroup " + path_text(cgroup);
    return lost + " and no cgroup (" + no_cgroup +
           "): holding the runtime's processes as their subreaper only, so a killed keeper leaves them running";
  }
};

// Reads the keeper's answer to the start: the program's pid, or the text of why it did not
// start it. Bounded by kStartBoundMs in all.
std::expected<pid_t, std::string> read_start(int control, Hold& hold) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartBoundMs);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd answer{control, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&answer, 1, static_cast<int>(std::max<long>(left.count(), 0)))) < 0 && errno == EINTR) {
    }
    if (ready <= 0) return std::unexpected("the process keeper did not answer");
    char packet[sizeof(keeper::Message) + keeper::kMaxText];
    ssize_t count;
    while ((count = ::recv(control, packet, sizeof packet, 0)) < 0 && errno == EINTR) {
    }
    if (count < static_cast<ssize_t>(sizeof(keeper::Message))) {
      return std::unexpected("the process keeper ended without starting the program");
    }
    keeper::Message message;
    std::memcpy(&message, packet, sizeof message);
    const std::string text(packet + sizeof message, static_cast<size_t>(count) - sizeof message);
    switch (message.kind) {
      case keeper::Kind::Started: return message.value;
      case keeper::Kind::StartFailed: return std::unexpected(system_message(message.value));
      case keeper::Kind::NoNamespace: hold.no_namespace = text; break;
      case keeper::Kind::InCgroup: hold.cgroup = text; break;
      case keeper::Kind::NoCgroup: hold.no_cgroup = text; break;
      default: return std::unexpected("the process keeper ended without starting the program");
    }
  }
}

}  // namespace

std::expected<Spawned, std::string> Command::spawn() const {
  // Everything the child needs is prepared before the spawn.
  std::string keeper = (program_.parent_path() / "tsy-keeper").string();
  std::string program = program_.string();
  std::vector<char*> argv{keeper.data(), program.data()};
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
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
    return std::unexpected(system_message(errno));
  }
  UniqueFd control(sockets[0]);
  UniqueFd keeper_end(sockets[1]);

  const int sources[4] = {in->read.get(), out->write.get(), err->write.get(), keeper_end.get()};
  auto spawned = spawn_keeper(sources, keeper.c_str(), argv.data(), envp.data());
  if (!spawned) {
    // Name the keeper only where its absence is the news: a missing program says so itself.
    std::error_code ignored;
    bool program_there = std::filesystem::exists(program_, ignored);
    return std::unexpected((program_there ? keeper + ": " : "") + system_message(spawned.error()));
  }
  const pid_t pid = *spawned;
  in->read.reset();
  out->write.reset();
  err->write.reset();
  keeper_end.reset();

  // The keeper is this process's child and not reaped before this point, so its pid
  // cannot name another process here.
  auto fail = [&](std::string message) -> std::unexpected<std::string> {
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::move(message));
  };

  UniqueFd keeper_pidfd(pidfd_open(pid));
  if (!keeper_pidfd) return fail(system_message(errno));

  // The keeper answers with the program's pid or the reason it could not start it. A
  // keeper that does not is killed; the program, if already started, dies with it (its
  // parent-death signal), and the keeper removes the cgroup as it ends.
  Hold hold;
  auto started = read_start(control.get(), hold);
  if (!started) return fail(started.error());

  UniqueFd pump_keeper_pidfd(::fcntl(keeper_pidfd.get(), F_DUPFD_CLOEXEC, 0));
  UniqueFd pump_control(::fcntl(control.get(), F_DUPFD_CLOEXEC, 0));
  Child child(*started, std::make_unique<ChildTree>(ChildTree{std::move(keeper_pidfd), std::move(control), std::move(in->write)}));
  // From here the keeper holds the program: it ends the whole tree and exits on request.
  auto abandon = [&](std::string message) -> std::unexpected<std::string> {
    child.kill();
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::move(message));
  };
  if (!pump_keeper_pidfd || !pump_control) return abandon(system_message(errno));
  ::fcntl(out->read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err->read.get(), F_SETFL, O_NONBLOCK);

  auto channel = std::make_shared<OutputChannel>();
  try {
    std::thread([pump = std::make_shared<Pump>(std::move(out->read), std::move(err->read), std::move(pump_control),
                                               std::move(pump_keeper_pidfd), hold.cgroup, channel)] { pump->run(); })
        .detach();
  } catch (const std::system_error& error) {
    return abandon(error.code().message());
  }
  return Spawned{OutputReceiver(std::move(channel)), std::move(child), hold.note()};
}

}  // namespace tsy::platform
