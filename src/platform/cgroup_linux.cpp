#include "platform/cgroup_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/unique_fd.h"
#include "util/lines.h"
#include "util/path_text.h"
#include "util/system_message.h"

namespace tsy::platform::cgroup {
namespace fs = std::filesystem;
namespace {

std::expected<std::string, std::string> read_whole(const char* file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (!(in && text << in.rdbuf())) return std::unexpected(std::string(file) + ": " + system_message(errno));
  return text.str();
}

// A mountinfo field with its octal escapes (\040 for a blank and the like) undone.
std::string unescape(std::string_view field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        field.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> found;
  for (size_t start = 0; start < line.size();) {
    size_t end = std::min(line.find(' ', start), line.size());
    if (end > start) found.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return found;
}

std::string failed(const fs::path& file, int error) { return path_text(file) + ": " + system_message(error); }

// Whether the cgroup's cgroup.events says that no process is left in it or below it.
bool empty(int events) {
  char buffer[256];
  const ssize_t count = ::pread(events, buffer, sizeof buffer - 1, 0);
  return count > 0 &&
         std::string_view(buffer, static_cast<size_t>(count)).find("populated 0") != std::string_view::npos;
}

}  // namespace

std::expected<fs::path, std::string> own_folder() {
  auto membership = read_whole("/proc/self/cgroup");
  if (!membership) return std::unexpected(membership.error());
  // "0::PATH" is the cgroup v2 line; the numbered ones are v1 hierarchies.
  std::string own;
  for (std::string_view line : split_lines(*membership)) {
    if (line.starts_with("0::/")) own = line.substr(3);
  }
  if (own.empty()) return std::unexpected("/proc/self/cgroup names no cgroup v2");

  auto mounts = read_whole("/proc/self/mountinfo");
  if (!mounts) return std::unexpected(mounts.error());
  // "ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER-OPTIONS"
  for (std::string_view line : split_lines(*mounts)) {
    const auto parts = fields(line);
    const auto dash = std::find(parts.begin(), parts.end(), "-");
    if (parts.size() < 5 || dash == parts.end() || dash + 1 == parts.end() || dash[1] != "cgroup2") continue;
    // A mount of a cgroup below the hierarchy's root shows only what lies below that one.
    const std::string root = unescape(parts[3]);
    if (root != "/" && !(own.starts_with(root) && (own.size() == root.size() || own[root.size()] == '/')))
      continue;
    const std::string below = root == "/" ? own : own.substr(root.size());
    return fs::path(unescape(parts[4])) / fs::path(below).relative_path();
  }
  return std::unexpected("/proc/self/mountinfo shows no cgroup2 mount");
}

std::expected<fs::path, std::string> make(const fs::path& parent, const std::string& name) {
  const fs::path folder = parent / name;
  int made = ::mkdir(folder.c_str(), 0755);
  if (made != 0 && errno == EEXIST) {
    // Left by a process of the same name (a pid comes round again) that was killed with
    // whoever would have removed it: what is still in it was that tree's and goes.
    if (auto removed = kill_and_remove(folder, std::chrono::milliseconds(1000)); !removed) {
      return std::unexpected(removed.error());
    }
    made = ::mkdir(folder.c_str(), 0755);
  }
  if (made != 0) return std::unexpected("mkdir " + failed(folder, errno));
  if (::access((folder / "cgroup.kill").c_str(), W_OK) != 0) {
    const int error = errno;
    ::rmdir(folder.c_str());
    return std::unexpected(failed(folder / "cgroup.kill", error));
  }
  return folder;
}

std::expected<void, std::string> kill_and_remove(const fs::path& folder, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  UniqueFd kill(::open((folder / "cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
  if (!kill) {
    if (errno == ENOENT) return {};
    return std::unexpected(failed(folder / "cgroup.kill", errno));
  }
  if (::write(kill.get(), "1", 1) != 1) return std::unexpected(failed(folder / "cgroup.kill", errno));
  // The kill is delivered at once, but the processes leave the cgroup only as they exit; the
  // kernel wakes a poll of cgroup.events as it changes.
  UniqueFd events(::open((folder / "cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  if (!events) return std::unexpected(failed(folder / "cgroup.events", errno));
  while (!empty(events.get())) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::unexpected(path_text(folder) + " still has processes after cgroup.kill");
    pollfd changed{events.get(), POLLPRI, 0};
    if (::poll(&changed, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return std::unexpected(failed(folder / "cgroup.events", errno));
    }
  }
  if (::rmdir(folder.c_str()) != 0 && errno != ENOENT)
    return std::unexpected("rmdir " + failed(folder, errno));
  return {};
}

}  // namespace tsy::platform::cgroup
