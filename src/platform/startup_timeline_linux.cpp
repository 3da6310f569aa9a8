/*
 * Appends timestamped lines to the file that the environment names, through one descriptor that
 * the first call opens and all later ones share.
 */
#include "platform/startup_timeline.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace tsy::platform {
namespace {

// Opened once and never closed: marks may come until the process ends.
int timeline_fd() {
  // A local static is initialised once even when threads race to it. An unset or empty variable
  // and a failed open all give -1, which turns the marks off.
  static const int fd = [] {
    const char* path = std::getenv("TSY_STARTUP_TIMELINE");
    if (!path || !*path) return -1;
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }();
  return fd;
}

}  // namespace

bool startup_timeline_enabled() { return timeline_fd() >= 0; }

void mark_startup(std::string_view point) {
  const int fd = timeline_fd();
  if (fd < 0) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto ns = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
  std::string line(point);
  line += ' ';
  line += std::to_string(ns);
  line += '\n';
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
}

}  // namespace tsy::platform
