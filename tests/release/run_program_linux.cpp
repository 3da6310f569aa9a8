/*
 * Starts a program with posix_spawn, its three standard streams bound to files in a temporary
 * folder, and waits for its end through a pidfd. With files instead of pipes, a child that writes
 * a lot cannot block on a full pipe while this process only waits. The output files are read after
 * the child has been waited for, and the folder lasts until the outcome is built.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>

#include "temp_dir.h"

extern char** environ;

namespace tsy::testing {
namespace {

// Three minutes: the slowest case derives two scrypt keys on a loaded machine.
constexpr int kTimeoutMs = 180'000;

}  // namespace

Outcome run_program(const std::vector<std::string>& argv, const std::string& input, const EnvChanges& env) {
  TempDir dir;
  write_file(dir / "in", input);
  // Keyed by name, so a change replaces the inherited value: A=1 changed to 2 leaves a single A=2
  // in the child's environment.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : variables) env_texts.push_back(name + "=" + value);
  // These pointers lead into the buffers of env_texts and args, so neither vector may change once
  // its pointers are taken. Both arrays end with a null pointer, as posix_spawn requires.
  std::vector<char*> env_ptrs, arg_ptrs;
  for (auto& text : env_texts) env_ptrs.push_back(text.data());
  env_ptrs.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (auto& arg : args) arg_ptrs.push_back(arg.data());
  arg_ptrs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (dir / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a path to the program.
  const int spawned = posix_spawn(&pid, arg_ptrs[0], &actions, &attributes, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv.at(0));

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd ended{.fd = pidfd, .events = POLLIN, .revents = 0};
  int polled;
  do {
    polled = ::poll(&ended, 1, kTimeoutMs);
  } while (polled < 0 && errno == EINTR);
  ::close(pidfd);
  if (polled == 0) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (polled == 0) throw std::runtime_error(argv.at(0) + " did not end in time");
  // An exit with status 2 gives 2; an end by a signal gives -1.
  return Outcome{.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                 .out = read_file(dir / "out"),
                 .err = read_file(dir / "err")};
}

}  // namespace tsy::testing
