/*
 * Starts a program as a child process with its output sent to files, waits for it within a time
 * limit, and kills it when its owner goes away first. Starting fills a ChildProcess with the pid
 * and a pidfd; waiting polls the pidfd, reaps the child and stores the exit, and the other methods
 * consult that stored exit before they touch the pid. PinnedProcess watches a process by pidfd
 * alone, so it need not be a child and is never reaped here.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "child_program.h"

extern char** environ;

namespace tsy::testing {
namespace {

// Gives -1 on failure, for example when no process has this pid. The descriptor keeps meaning the
// same process even if its number is used again later.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A pidfd turns readable when its process ends. A timeout (0) and a poll error (-1) both give
// false.
bool readable_within(int fd, std::chrono::milliseconds bound) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(bound.count())) == 1;
}

}  // namespace

// The child and a pidfd of it, to wait with a bound.
struct ChildProcess {
  pid_t pid = -1;
  int pidfd = -1;
  std::optional<Exit> exit;

  ~ChildProcess() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

std::expected<ChildProgram, std::string> ChildProgram::start(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args,
                                                            const std::filesystem::path& out,
                                                            const std::filesystem::path& err) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::posix_spawn_file_actions_addopen(&actions, 2, err.empty() ? "/dev/null" : err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  // The pointers lead into the strings of words, so words must be complete before this and stay
  // unchanged until the spawn. The closing null marks the end of argv.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  auto process = std::make_unique<ChildProcess>();
  const int failed = ::posix_spawn(&process->pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (failed != 0) return std::unexpected(std::string(std::strerror(failed)));
  process->pidfd = pidfd_open(process->pid);
  return ChildProgram(std::move(process));
}

ChildProgram::ChildProgram(std::unique_ptr<ChildProcess> process) : process_(std::move(process)) {}
ChildProgram::ChildProgram(ChildProgram&&) noexcept = default;

ChildProgram::~ChildProgram() {
  // A moved-from object has a null process_ and must leave the child to its new owner.
  if (process_ && !process_->exit) kill();
}

int ChildProgram::pid() const { return process_->pid; }

std::optional<Exit> ChildProgram::wait(std::chrono::milliseconds bound) {
  // A reaped child cannot be waited for twice, so later calls answer from the stored exit.
  if (process_->exit) return process_->exit;
  if (!readable_within(process_->pidfd, bound)) return std::nullopt;
  int status = 0;
  while (::waitpid(process_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that returns 3 gives exited_with(3); one ended by SIGKILL gives no code and signal 9.
  process_->exit = WIFEXITED(status) ? exited_with(WEXITSTATUS(status)) : Exit{.code = std::nullopt, .signal = WTERMSIG(status)};
  return process_->exit;
}

void ChildProgram::kill() {
  // Once the child is reaped, its pid may belong to another process, which must not get the
  // signal.
  if (process_->exit) return;
  ::kill(process_->pid, SIGKILL);
  wait(std::chrono::seconds(10));
}

PinnedProcess::PinnedProcess(int pid) : handle_(pidfd_open(pid)) {}
// The source is left with -1, so the descriptor is closed once.
PinnedProcess::PinnedProcess(PinnedProcess&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
PinnedProcess::~PinnedProcess() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}
PinnedProcess::operator bool() const { return handle_ >= 0; }

bool PinnedProcess::ended_within(std::chrono::milliseconds bound) const {
  return readable_within(static_cast<int>(handle_), bound);
}

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

void kill_process(int pid) { ::kill(pid, SIGKILL); }

void wait_to_be_killed() {
  // pause() returns after a handled signal, hence the loop.
  for (;;) ::pause();
}

}  // namespace tsy::testing
