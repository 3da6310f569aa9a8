/*
 * Creates private temporary directories, starts a program detached from this process, and runs
 * another to its end within a time limit. The detached start forks twice and reports nothing back.
 * The bounded run spawns its program with both output streams on one pipe, reads that pipe until
 * end-of-file or the deadline, then reaps the child and turns its status into success or a failure
 * text.
 */
#include "platform/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <vector>

#include "platform/folders.h"
#include "platform/unique_fd.h"
#include "util/system_message.h"

extern char** environ;

namespace tsy::platform {

std::expected<std::filesystem::path, std::string> make_private_temp_dir(std::string_view prefix) {
  const auto base = temp_folder();
  if (!base) return std::unexpected(base.error());
  // mkdtemp replaces the six X's in place, so it needs a writable buffer, and `name` holds the
  // final path afterwards.
  std::string name = (*base / prefix).string() + "XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) {
    const int code = errno;
    return std::unexpected(os_error_text(code));
  }
  return std::filesystem::path(name);
}

void open_program(const std::string& program, const std::string& parameters) {
  std::error_code ignored;
  std::filesystem::permissions(program, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add,
                               ignored);

  // Everything the child needs is built before fork: only async-signal-safe calls follow.
  std::vector<std::string> words{program};
  // For "a  b" this pushes "a" (0 to 1), skips the empty run at 2, pushes "b" (3 to 4) and stops
  // at start 5. The min turns find's npos into the end of the string.
  for (size_t start = 0; start <= parameters.size();) {
    const size_t end = std::min(parameters.find(' ', start), parameters.size());
    if (end > start) words.push_back(parameters.substr(start, end - start));
    start = end + 1;
  }
  // These pointers reach into `words`, which must not change from here on.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // Double fork: the intermediate child starts a new session and exits at once, so the
  // installer is adopted by init and never becomes a zombie of ours.
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    ::setsid();
    if (::fork() == 0) {
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::close_range(3, UINT_MAX, 0);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::_exit(0);
  }
  // The intermediate child exits at once, so this wait is short; it reaps that child and starts
  // again when a signal interrupts it.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::expected<void, std::string> run_to_completion(const std::vector<std::string>& argv,
                                                  std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  // Throws std::out_of_range when `argv` is empty.
  const std::string& name = argv.at(0);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(name + " could not be started: " + os_error_text(errno));
  UniqueFd read_end(ends[0]), write_end(ends[1]);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  std::vector<std::string> words = argv;
  std::vector<char*> pointers;
  for (auto& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so errno is not consulted below.
  const int spawned = ::posix_spawnp(&pid, name.c_str(), &actions, nullptr, pointers.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the read below could not reach end-of-file.
  write_end.reset();
  if (spawned != 0) return std::unexpected(name + " could not be started: " + os_error_text(spawned));

  // The output is read as it comes, so a talkative program never blocks on a full pipe;
  // only the end is kept.
  constexpr size_t kKept = 4096;
  std::string tail;
  const auto deadline = Clock::now() + bound;
  bool timed_out = false;
  for (bool open = true; open;) {
    // The cast drops fractions, so less than a whole millisecond left counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd wait{.fd = read_end.get(), .events = POLLIN, .revents = 0};
    // poll takes an int, so a longer wait is cut to INT_MAX; a return of 0 just goes round again
    // and the deadline decides.
    const int ready = ::poll(&wait, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t count = ::read(read_end.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      open = false;
    } else {
      tail.append(buffer, static_cast<size_t>(count));
      // With 4000 bytes kept and 1000 more read, the first 904 go and 4096 stay.
      if (tail.size() > kKept) tail.erase(0, tail.size() - kKept);
    }
  }
  // The kill comes before waitpid because an unreaped child keeps its pid from being reused.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  // Checked before the status, which would otherwise report our own SIGKILL as "was ended by
  // signal 9".
  if (timed_out) return std::unexpected(detail::completion_failure(name, detail::timed_out_text(bound), tail));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) {
    return std::unexpected(detail::completion_failure(name, "exited with status " + std::to_string(WEXITSTATUS(status)), tail));
  }
  return std::unexpected(detail::completion_failure(name, "was ended by signal " + std::to_string(WTERMSIG(status)), tail));
}

}  // namespace tsy::platform
