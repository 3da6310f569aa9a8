#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/unique_fd.h"
#include "util/system_message.h"

namespace tsy::platform {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

std::size_t append_whole(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return 0;
  // One write of the whole line: O_APPEND places it at the end atomically.
  ssize_t written;
  do {
    written = ::write(fd.get(), bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  return written < 0 ? 0 : static_cast<std::size_t>(written);
}

namespace {

// The temporary files replace_file() leaves when it is killed between creating and renaming
// one: "<name>.XXXXXX". A minute old, no save of ours is still writing it.
void remove_stale_temporaries(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const std::string prefix = path.filename().string() + ".";
  const auto stale_before = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  for (const auto& entry : fs::directory_iterator(path.parent_path().empty() ? "." : path.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    if (entry.is_regular_file(error) && entry.last_write_time(error) < stale_before) fs::remove(entry.path(), error);
  }
}

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  remove_stale_temporaries(path);
  std::string temp = path.string() + ".XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(system_message(errno));
  if (::fchmod(fd.get(), 0644) != 0 || !write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
    std::string error = system_message(errno);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string error = system_message(errno);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  // Make the rename itself durable.
  if (UniqueFd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      dir) {
    ::fsync(dir.get());
  }
  return {};
}

void write_stderr(std::string_view bytes) { (void)write_all(STDERR_FILENO, bytes); }

}  // namespace tsy::platform
