/*
 * Runs a program's first start on trial, with both ends of the handshake here. watch_first_start
 * forks the program with one end of a socket pair and waits: a byte means confirmed, while end of
 * stream or the passing of the bound means failed. The program finds its descriptor's number in an
 * environment variable, which FirstStartConfirmation takes at start and uses once. A confirmed
 * child is left running; a failed one is ended if it has not ended itself.
 */
#include "bundle/trial.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <thread>

#include "bundle/user_bundle.h"
#include "util/system_message.h"

extern char** environ;

namespace tsy::bundle {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kConfirmFd = 3;

// Waits up to `bound` for the child to end; its status, or nullopt while it still runs.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs, hence the polling every 20 ms. The deadline is
    // tested after this call, so even a zero bound looks once.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return 0;  // not our child any more: nothing to wait for
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// SIGTERM lets the program close down within `grace`; SIGKILL cannot be caught. The last wait
// collects the killed child so that it does not stay a zombie.
void end_child(pid_t pid, std::chrono::milliseconds grace) {
  ::kill(pid, SIGTERM);
  if (reap_within(pid, grace)) return;
  ::kill(pid, SIGKILL);
  (void)reap_within(pid, std::chrono::seconds(1));
}

std::string exit_reason(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status)) + " before its window showed";
  if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status)) + " before its window showed";
  return "ended before its window showed";
}

}  // namespace

TrialOutcome watch_first_start(const Trial& trial) {
  // A socket pair rather than a pipe: the new version sends without risking SIGPIPE when
  // the watcher is gone.
  int ends[2];
  // Both ends are close-on-exec, so the program inherits only the descriptor prepared for it in
  // the child branch.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {false, "could not be started: " + os_error_text(errno)};
  platform::UniqueFd read_end(ends[0]), write_end(ends[1]);

  // Everything the child needs is built before fork: only async-signal-safe calls follow.
  std::string program = (trial.root / "current" / kProgramName).string();
  std::vector<std::string> words{program};
  words.insert(words.end(), trial.program_args.begin(), trial.program_args.end());
  std::vector<char*> argv;
  // These pointers refer into `words`, which must not change from here until the exec.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string variable = std::string(kFirstStartFdVariable) + "=" + std::to_string(kConfirmFd);
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // An inherited value is left out, so the program sees a single definition, the one added
    // below.
    if (!std::string_view(*entry).starts_with(std::string(kFirstStartFdVariable) + "=")) envp.push_back(*entry);
  }
  envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return {false, "could not be started: " + os_error_text(errno)};
  if (pid == 0) {
    const int fd = write_end.get();
    // dup2 yields a copy without close-on-exec, but onto the same number it does nothing and the
    // flag would stay. In that case the flag is cleared directly.
    if (fd == kConfirmFd ? ::fcntl(fd, F_SETFD, 0) != 0 : ::dup2(fd, kConfirmFd) != kConfirmFd) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // While the parent held its own copy, the read end would never report end of stream and a
  // child's exit would go unnoticed until the bound.
  write_end.reset();

  // Fixed once, so that retries after EINTR do not lengthen the wait.
  const auto deadline = Clock::now() + trial.confirm_within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd wait{.fd = read_end.get(), .events = POLLIN, .revents = 0};
    const int ready = left.count() > 0 ? ::poll(&wait, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // the bound passed
    char byte = 0;
    const ssize_t count = ::read(read_end.get(), &byte, 1);
    if (count < 0 && errno == EINTR) continue;
    // Any byte counts; its value is not looked at.
    if (count == 1) return {true, {}};
    // The write end closed without a word: the program ended, or closed it and runs on.
    if (auto status = reap_within(pid, std::chrono::seconds(2))) return {false, exit_reason(*status)};
    // The child still runs two seconds after closing its end and can no longer confirm.
    end_child(pid, trial.stop_grace);
    return {false, "closed its confirmation channel before its window showed"};
  }
  end_child(pid, trial.stop_grace);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(trial.confirm_within).count();
  return {false, "did not show its window within " + std::to_string(seconds) + " s"};
}

FirstStartConfirmation FirstStartConfirmation::from_environment() {
  const char* value = std::getenv(kFirstStartFdVariable);
  if (value == nullptr) return FirstStartConfirmation(platform::UniqueFd());
  const std::string_view text(value);
  int fd = -1;
  // Parsed before unsetenv, since `text` views the environment's own storage. The variable goes
  // even when its value proves unusable.
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), fd);
  ::unsetenv(kFirstStartFdVariable);
  // The whole text must be a number: "3x" stops before the end and is refused. Numbers below 3 are
  // the standard streams, which must not be taken over and closed.
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || fd < 3) {
    return FirstStartConfirmation(platform::UniqueFd());
  }
  // Keeps the descriptor out of later programs, and fails if the number names no open descriptor.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return FirstStartConfirmation(platform::UniqueFd());
  return FirstStartConfirmation(platform::UniqueFd(fd));
}

void FirstStartConfirmation::confirm() {
  if (!fd_) return;
  const char byte = '1';
  // MSG_NOSIGNAL turns a vanished watcher into an error instead of SIGPIPE; only EINTR is retried.
  // The reset below makes later calls return at once.
  while (::send(fd_.get(), &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  fd_.reset();
}

}  // namespace tsy::bundle
