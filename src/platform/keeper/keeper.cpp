// tsy-keeper PROGRAM ARGS...: starts PROGRAM and holds everything it starts as one process
// tree that never outlives the other end of its control socket. The messages and the
// start-up contract are in platform/keeper_protocol.h.
//
// Where the kernel allows it, the keeper holds the tree as the init of a PID namespace of its
// own (through a user namespace that maps only the user's own ids, for a user without the
// privilege to make one directly). The kernel kills every process of a namespace when its
// init ends, however it ends: the runtime killing its keeper (it cannot: inside the
// namespace the init ignores SIGKILL), the out-of-memory killer, a crash. A PID namespace
// rather than a cgroup of its own with cgroup.kill: that needs a delegated cgroup v2 tree,
// which many systems lack, and someone to do the killing, who may be gone as well; here the
// kernel does it. The process the program started stays outside as the holder: it waits
// for the init and ends as it ends, forwards a stop request to it, and the kernel kills the
// init (its parent-death signal) if the holder goes first.
//
// Where neither namespace can be had (user namespaces turned off or confined), the keeper
// itself holds the tree as a child subreaper, as the parent of every orphan below it (a
// double-forked daemon that calls setsid included), so each process of the tree has a
// chain of parents up to the keeper. That ends the tree on every request and on the
// program's end, but a keeper killed outright leaves its grandchildren running. So the
// keeper also puts the program into a cgroup v2 of its own where the user may make one
// below the keeper's own (a delegated subtree, as systemd gives the user's services), and
// tells the program its folder: the keeper kills and removes it as it ends, and the
// program does if it sees the keeper end first, so that while the program lives no
// grandchild outlives a killed keeper. The program is told either way how the tree is held.
//
// Either way no child left means no process left. The keeper is single-threaded: a direct
// child's pid cannot be reused before the keeper itself reaps it.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/cgroup_linux.h"
#include "platform/keeper_protocol.h"
#include "platform/unique_fd.h"
#include "util/system_message.h"

namespace {

using tsy::platform::UniqueFd;
namespace keeper = tsy::platform::keeper;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// glibc's <sys/pidfd.h> lacks C++ linkage in this release; the system calls are direct.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

void tell(keeper::Message message, std::string_view text = {}) {
  iovec parts[2] = {{&message, sizeof message},
                    {const_cast<char*>(text.data()), std::min<size_t>(text.size(), keeper::kMaxText)}};
  msghdr packet{};
  packet.msg_iov = parts;
  packet.msg_iovlen = 2;
  // Nobody may be listening any more; that is not the keeper's concern.
  while (::sendmsg(keeper::kControlFd, &packet, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// The parent of `pid` as /proc shows it now, or -1 when it is gone.
pid_t parent_of(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  char buffer[1024];
  ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
  if (count <= 0) return -1;
  // "PID (NAME) STATE PPID ...": the name may hold anything, so parse after its last ')'.
  std::string_view text(buffer, static_cast<size_t>(count));
  size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 4 >= text.size()) return -1;
  text.remove_prefix(close + 4);  // ") S "
  pid_t parent = -1;
  std::from_chars(text.data(), text.data() + text.size(), parent);
  return parent;
}

// Every process below the keeper, found by walking /proc.
std::vector<pid_t> descendants() {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      pid_t pid = 0;
      auto [end, error] = std::from_chars(entry->d_name, entry->d_name + std::strlen(entry->d_name), pid);
      if (error != std::errc{} || *end != '\0') continue;
      if (pid_t parent = parent_of(pid); parent > 0) children[parent].push_back(pid);
    }
    ::closedir(proc);
  }
  std::vector<pid_t> found{::getpid()};
  for (size_t i = 0; i < found.size(); ++i) {
    if (auto below = children.find(found[i]); below != children.end()) {
      found.insert(found.end(), below->second.begin(), below->second.end());
    }
  }
  found.erase(found.begin());
  return found;
}

// Whether the keeper is the init of the tree's own PID namespace.
bool namespace_init = false;

// Sends `signal` to every process of the tree. As the init of the tree's namespace, that is
// every process in it but the keeper. Otherwise a process that is not the keeper's own
// child is pinned by a pidfd first and signalled only if it is still below the keeper
// then, so a pid that was freed and reused meanwhile is never hit.
void signal_tree(int signal) {
  if (namespace_init) {
    ::kill(-1, signal);
    return;
  }
  pid_t self = ::getpid();
  std::vector<pid_t> tree = descendants();
  std::unordered_set<pid_t> members(tree.begin(), tree.end());
  members.insert(self);
  for (pid_t pid : tree) {
    UniqueFd pinned(pidfd_open(pid));
    if (pinned && members.contains(parent_of(pid))) pidfd_signal(pinned.get(), signal);
  }
}

class Keeper {
 public:
  Keeper(pid_t program, UniqueFd signals) : program_(program), signals_(std::move(signals)) {}

  // Runs until no process of the tree is left.
  int run() {
    for (;;) {
      if (!reap()) return 0;
      if (program_ended_) end_tree(milliseconds(keeper::kOwnGraceMs));
      int timeout = -1;
      if (deadline_) {
        auto now = Clock::now();
        if (now >= *deadline_) {
          // Repeated until the end: a process forked just before the last walk is found
          // by the next one.
          signal_tree(SIGKILL);
          timeout = 100;
        } else {
          timeout = static_cast<int>(std::chrono::ceil<milliseconds>(*deadline_ - now).count());
        }
      }
      pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {control_open_ ? keeper::kControlFd : -1, POLLIN, 0}};
      // Blind without its poll, the keeper can only end the tree at once.
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) end_tree(milliseconds(0));
      if (fds[0].revents) read_signals();
      if (fds[1].revents) read_requests();
    }
  }

 private:
  // Reaps every child that has ended and reports the program's own end. False once no
  // child is left.
  bool reap() {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR) continue;
        return errno != ECHILD;
      }
      if (info.si_pid == 0) return true;
      if (info.si_pid == program_) {
        program_ended_ = true;
        tell({keeper::Kind::Exited, info.si_status, info.si_code == CLD_EXITED ? 0 : 1});
      }
    }
  }

  // Starts ending the tree, or brings the SIGKILL forward when it is already ending.
  void end_tree(milliseconds grace) {
    auto at = Clock::now() + grace;
    if (deadline_) {
      deadline_ = std::min(*deadline_, at);
      return;
    }
    deadline_ = at;
    if (grace.count() > 0) signal_tree(SIGTERM);
  }

  void read_signals() {
    signalfd_siginfo info;
    while (::read(signals_.get(), &info, sizeof info) == sizeof info) {
      // SIGCHLD only wakes the loop; a stop request ends the tree as a lost socket does.
      if (info.ssi_signo != SIGCHLD) end_tree(milliseconds(keeper::kOwnGraceMs));
    }
  }

  void read_requests() {
    for (;;) {
      keeper::Message message{};
      ssize_t count = ::recv(keeper::kControlFd, &message, sizeof message, MSG_DONTWAIT);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && errno == EAGAIN) return;
      if (count <= 0) {
        // Everyone on the other side is gone: the program that started us has ended.
        control_open_ = false;
        end_tree(milliseconds(keeper::kOwnGraceMs));
        return;
      }
      if (count != sizeof message) continue;
      if (message.kind == keeper::Kind::Terminate) end_tree(milliseconds(std::max(message.value, 0)));
      if (message.kind == keeper::Kind::Kill) end_tree(milliseconds(0));
    }
  }

  pid_t program_;
  UniqueFd signals_;
  bool program_ended_ = false;
  bool control_open_ = true;
  std::optional<Clock::time_point> deadline_;  // set once the tree is ending: SIGKILL from then on
};

// This process's pid as /proc shows it, that is as the program that started the keeper
// knows it also from inside a namespace; 0 when /proc cannot tell. Async-signal-safe.
pid_t outside_pid() {
  char link[32];
  const ssize_t length = ::readlink("/proc/self", link, sizeof link);
  pid_t pid = 0;
  for (ssize_t i = 0; i < length; ++i) {
    if (link[i] < '0' || link[i] > '9') return 0;
    pid = pid * 10 + (link[i] - '0');
  }
  return pid;
}

// Maps only this user's own ids into the user namespace this process has just entered, as
// an unprivileged user may (and must, before anything in it makes a file). Leaves errno set
// on failure.
bool map_own_ids(uid_t uid, gid_t gid) {
  const auto write_to = [](const char* file, const std::string& text) {
    UniqueFd fd(::open(file, O_WRONLY | O_CLOEXEC));
    return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  return write_to("/proc/self/setgroups", "deny") &&
         write_to("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         write_to("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

// Why a throwaway child finds that it cannot have a user namespace that maps this user's
// ids; empty when it can.
std::string user_namespace_refusal(uid_t uid, gid_t gid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "pipe2: " + tsy::system_message(errno);
  UniqueFd report_read(report[0]), report_write(report[1]);
  const pid_t probe = ::fork();
  if (probe == 0) {
    // Positive: unshare's errno; negative: that of the id maps.
    int error = ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0 ? errno : map_own_ids(uid, gid) ? 0 : -errno;
    ::_exit(::write(report_write.get(), &error, sizeof error) == sizeof error ? 0 : 1);
  }
  if (probe < 0) return "fork: " + tsy::system_message(errno);
  report_write.reset();
  int error = 0;
  const bool told = ::read(report_read.get(), &error, sizeof error) == sizeof error;
  while (::waitpid(probe, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (!told) return "the child that tries a user namespace ended without an answer";
  if (error > 0) return "unshare(CLONE_NEWUSER | CLONE_NEWPID): " + tsy::system_message(error);
  if (error < 0) return "writing the user namespace's id maps: " + tsy::system_message(-error);
  return {};
}

// Enters a user namespace of its own that maps this user's ids, and has the next child made
// the init of a new PID namespace. A throwaway child tries first, so that this process never
// stays in a user namespace it could not map.
std::expected<void, std::string> unshare_as_user() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (std::string refused = user_namespace_refusal(uid, gid); !refused.empty()) return std::unexpected(refused);
  if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
    return std::unexpected("unshare(CLONE_NEWUSER | CLONE_NEWPID): " + tsy::system_message(errno));
  }
  if (map_own_ids(uid, gid)) return {};
  tell({keeper::Kind::StartFailed, errno});  // where the throwaway child could: nothing to go back to
  ::_exit(1);
}

// The holder's life: it keeps none of the tree's descriptors, passes a stop request on to
// the init, and ends as the init ends (by the same signal, or with the same status).
[[noreturn]] void hold(pid_t init, const sigset_t& watched) {
  if (int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::close(null);
  }
  ::close(keeper::kControlFd);
  for (;;) {
    siginfo_t info{};
    const int signal = ::sigwaitinfo(&watched, &info);
    if (signal == SIGCHLD) {
      siginfo_t ended{};
      if (::waitid(P_PID, static_cast<id_t>(init), &ended, WEXITED | WNOHANG) != 0 || ended.si_pid != init) continue;
      if (ended.si_code == CLD_EXITED) ::_exit(ended.si_status);
      ::signal(ended.si_status, SIG_DFL);
      sigset_t only;
      ::sigemptyset(&only);
      ::sigaddset(&only, ended.si_status);
      ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
      ::raise(ended.si_status);
      ::_exit(128 + ended.si_status);
    }
    if (signal > 0) ::kill(init, signal);
  }
}

// The switch that lets the keeper's tests take the paths of a machine without user
// namespaces on one that has them; the runtime does not see it.
constexpr const char* kNoNamespaceSwitch = "TSY_KEEPER_NO_PID_NAMESPACE";

// Makes the keeper the init of a PID namespace of its own where the kernel allows it (see
// the top of this file). Returns in the process that goes on as the keeper: the init, or
// this process where no namespace can be had, with the reason. The holder never returns.
std::expected<void, std::string> enter_pid_namespace(const sigset_t& watched) {
  if (std::getenv(kNoNamespaceSwitch)) {
    ::unsetenv(kNoNamespaceSwitch);
    return std::unexpected(std::string("turned off by ") + kNoNamespaceSwitch);
  }
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return std::unexpected("pipe2: " + tsy::system_message(errno));
  UniqueFd go_read(go[0]), go_write(go[1]);
  if (::unshare(CLONE_NEWPID) != 0) {
    if (auto entered = unshare_as_user(); !entered) return entered;
  }
  const pid_t init = ::fork();
  if (init < 0) {
    tell({keeper::Kind::StartFailed, errno});
    ::_exit(1);
  }
  if (init == 0) {
    go_write.reset();
    // Killed by the kernel when the holder goes; the go-ahead shows that it had not gone
    // before this took effect.
    char byte = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::read(go_read.get(), &byte, 1) != 1) ::_exit(1);
    return {};
  }
  go_read.reset();
  if (::write(go_write.get(), "g", 1) != 1) ::_exit(1);
  hold(init, watched);
}

// The tree's own cgroup: killed and removed as the keeper ends (its processes are gone by
// then; the bound covers a kill still landing).
struct TreeCgroup {
  std::filesystem::path folder;
  UniqueFd procs;  // its cgroup.procs, for the program to move itself in

  TreeCgroup(std::filesystem::path made, UniqueFd opened) : folder(std::move(made)), procs(std::move(opened)) {}
  TreeCgroup(TreeCgroup&& other) noexcept : folder(std::exchange(other.folder, {})), procs(std::move(other.procs)) {}
  TreeCgroup& operator=(TreeCgroup&&) = delete;
  ~TreeCgroup() {
    if (!folder.empty()) tsy::platform::cgroup::kill_and_remove(folder, milliseconds(1000));
  }
};

// A cgroup for the tree below the keeper's own, or why there is none.
std::expected<TreeCgroup, std::string> make_tree_cgroup() {
  namespace cgroup = tsy::platform::cgroup;
  const auto own = cgroup::own_folder();
  if (!own) return std::unexpected(own.error());
  const auto made = cgroup::make(*own, "tsy-keeper-" + std::to_string(::getpid()));
  if (!made) return std::unexpected(made.error());
  const std::filesystem::path procs = *made / "cgroup.procs";
  TreeCgroup tree(*made, UniqueFd(::open(procs.c_str(), O_WRONLY | O_CLOEXEC)));
  if (!tree.procs) return std::unexpected(procs.string() + ": " + tsy::system_message(errno));
  return tree;
}

// Child side of the fork: the keeper is single-threaded, but nothing here needs more than
// async-signal-safe calls anyway. Reports on `report` its pid as seen from outside, then the
// errno of its move into the cgroup whose cgroup.procs is `procs` (0: moved, or no cgroup).
[[noreturn]] void exec_program(pid_t keeper_pid, int report, int procs, char* const argv[]) {
  // The kernel kills the program if the keeper itself is killed; if the keeper was already
  // gone before the request took effect, nobody would ever do that.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != keeper_pid) ::_exit(127);
  const pid_t outside = outside_pid();
  if (::write(report, &outside, sizeof outside) != sizeof outside) ::_exit(127);
  // Before the exec, so that everything the program starts is in the cgroup from the first.
  const int moved = procs >= 0 && ::write(procs, "0", 1) != 1 ? errno : 0;
  if (::write(report, &moved, sizeof moved) != sizeof moved) ::_exit(127);
  ::setsid();
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execv(argv[0], argv);
  int error = errno;
  [[maybe_unused]] auto ignored = ::write(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || ::fcntl(keeper::kControlFd, F_SETFD, FD_CLOEXEC) != 0) return 2;
  // Ignored signals survive exec; the program starts with every signal at its default,
  // and the keeper must see its children's ends (SIGCHLD not ignored).
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::signal(signal, SIG_DFL);
  }
  sigset_t watched;
  ::sigemptyset(&watched);
  for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&watched, signal);
  // Blocked signals reach the init of a namespace too, which ignores unhandled ones.
  ::sigprocmask(SIG_SETMASK, &watched, nullptr);
  const auto in_namespace = enter_pid_namespace(watched);
  namespace_init = in_namespace.has_value();
  auto cgroup = namespace_init ? std::expected<TreeCgroup, std::string>(std::unexpect) : make_tree_cgroup();
  // The program's side kills the keeper as soon as it hears of a failed start: the cgroup,
  // which the program has left by then if it ever was in it, goes first.
  const auto start_failed = [&](int error) {
    if (cgroup) cgroup = std::unexpected(std::string());
    tell({keeper::Kind::StartFailed, error});
    return 1;
  };
  UniqueFd signals(::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));
  int pipe_fds[2];
  if (!signals || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return start_failed(errno);
  }
  UniqueFd report_read(pipe_fds[0]);
  UniqueFd report_write(pipe_fds[1]);

  pid_t keeper_pid = ::getpid();
  pid_t program = ::fork();
  if (program < 0) return start_failed(errno);
  if (program == 0) exec_program(keeper_pid, report_write.get(), cgroup ? cgroup->procs.get() : -1, argv + 1);
  report_write.reset();

  // The report pipe carries the program's pid as seen from outside and the errno of its
  // move into the cgroup, then closes on a successful exec or carries the exec's errno.
  const auto read_int = [&](std::int32_t& value) {
    ssize_t count;
    while ((count = ::read(report_read.get(), &value, sizeof value)) < 0 && errno == EINTR) {
    }
    return count == sizeof value;
  };
  std::int32_t outside = 0, move_error = 0, exec_error = 0;
  if (!read_int(outside) || outside <= 0) outside = program;
  if (read_int(move_error) && move_error != 0 && cgroup) {
    cgroup = std::unexpected("moving the runtime into " + cgroup->folder.string() + ": " +
                             tsy::system_message(move_error));
  }
  if (read_int(exec_error)) {
    while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
    }
    return start_failed(exec_error);
  }
  if (!namespace_init) {
    tell({keeper::Kind::NoNamespace}, in_namespace.error());
    if (cgroup) {
      cgroup->procs.reset();
      tell({keeper::Kind::InCgroup}, cgroup->folder.string());
    } else {
      tell({keeper::Kind::NoCgroup}, cgroup.error());
    }
  }
  tell({keeper::Kind::Started, outside});

  // The keeper must not hold the program's pipes open: they end when the tree closes them.
  if (int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::close(null);
  }
  return Keeper(program, std::move(signals)).run();
}
