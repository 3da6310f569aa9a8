/*
 * Changes this process's environment, gives a folder to another user id and captures standard
 * error, all through POSIX calls. capture_stderr puts a temporary file in place of the standard
 * error descriptor while the body runs, then restores the descriptor and reads the file back.
 */
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "temp_dir.h"
#include "test_process.h"

namespace tsy::testing {

const char* const kTempFolderVariable = "TMPDIR";

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

bool give_to_another_user(const std::filesystem::path& path) {
  constexpr uid_t kNobody = 65534;
  return ::geteuid() == 0 && ::chown(path.c_str(), kNobody, kNobody) == 0;
}

std::string capture_stderr(const std::function<void()>& body) {
  char name[] = "/tmp/tsy-stderr-XXXXXX";
  int file = ::mkstemp(name);
  if (file < 0) throw std::runtime_error("mkstemp failed");
  // Text buffered before the swap must reach the old standard error, not the captured file.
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

}  // namespace tsy::testing
