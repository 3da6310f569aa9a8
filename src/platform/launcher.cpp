#include "platform/launcher.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <vector>

#include "util/system_message.h"

namespace tsy::platform {

std::expected<std::filesystem::path, std::string> make_private_temp_dir(std::string_view prefix) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected(os_error_text(error.value()));
  std::string name = (base / prefix).string() + "XXXXXX";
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
  for (size_t start = 0; start <= parameters.size();) {
    const size_t end = std::min(parameters.find(' ', start), parameters.size());
    if (end > start) words.push_back(parameters.substr(start, end - start));
    start = end + 1;
  }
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
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace tsy::platform
