#include "platform/owned_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/launcher.h"
#include "util/system_message.h"

namespace tsy::platform {
namespace {

// An open file of this user of the given type (S_IFDIR, S_IFREG).
bool mine(int fd, mode_t type) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && (info.st_mode & S_IFMT) == type && info.st_uid == ::geteuid();
}

}  // namespace

std::expected<OwnedTempDir, std::string> OwnedTempDir::make(std::string_view prefix) {
  auto made = make_private_temp_dir(prefix);
  if (!made) return std::unexpected(made.error());
  OwnedTempDir dir(std::move(*made), UniqueFd());  // removes the folder on the failures below
  // Locked under a name the cleaner ignores, then renamed: nobody sees the lock file unlocked.
  const auto part = dir.path_ / (std::string(kOwnerLockFile) + ".new");
  UniqueFd lock(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock || ::flock(lock.get(), LOCK_EX) != 0 || ::rename(part.c_str(), (dir.path_ / kOwnerLockFile).c_str()) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  dir.lock_ = std::move(lock);
  return dir;
}

std::vector<std::string> remove_abandoned_temp_dirs(const std::function<bool(std::string_view name)>& ours) {
  std::vector<std::string> removed;
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return removed;
  const UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd) return removed;
  for (std::filesystem::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename();
    if (!ours(name)) continue;
    // O_NOFOLLOW: a link by that name is not followed to a folder elsewhere.
    const UniqueFd folder(::openat(base_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder || !mine(folder.get(), S_IFDIR)) continue;
    const UniqueFd lock(::openat(folder.get(), kOwnerLockFile, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!lock || !mine(lock.get(), S_IFREG)) continue;
    // Taken only when no process holds it: the owner's lock lasts as long as the owner.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::error_code failed;
    std::filesystem::remove_all(it->path(), failed);
    if (!failed) removed.push_back(name);
  }
  return removed;
}

}  // namespace tsy::platform
