/*
 * Runs test code with standard error sent to a file, either in a forked child or in this process.
 * The child's path goes from start_child to wait_child, which turns the wait status into one
 * number; run_in_child joins the two. In this process the descriptor is saved, replaced and put
 * back around the call, and the text is read from the file afterwards.
 */
#include "process_helpers.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tsy::testing {

pid_t start_child(const std::function<void()>& body, const std::filesystem::path& stderr_file) {
  // Output still buffered at the fork would be copied into the child and written twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(2);
  int status = 0;
  try {
    body();
  } catch (...) {
    status = 1;
  }
  // _exit does not flush the stdio buffers, so it is done here.
  std::fflush(nullptr);
  ::_exit(status);
}

int wait_child(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_in_child(const std::function<void()>& body, const std::filesystem::path& stderr_file) {
  return wait_child(start_child(body, stderr_file));
}

std::string capture_stderr(const std::function<void()>& body) {
  char name[] = "/tmp/tsy-stderr-XXXXXX";
  int file = ::mkstemp(name);
  if (file < 0) throw std::runtime_error("mkstemp failed");
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  body();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  std::string text = read_file(name);
  ::unlink(name);
  return text;
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace tsy::testing
