#include "platform/owned_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/launcher.h"
#include "util/system_message.h"

namespace tsy::platform {
namespace {

// The lock file while it is made, under a name the abandoned-folder sweep ignores.
constexpr const char* kOwnerLockPart = "owner.lock.new";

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
  const auto part = dir.path_ / kOwnerLockPart;
  UniqueFd lock(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock || ::flock(lock.get(), LOCK_EX) != 0 || ::rename(part.c_str(), (dir.path_ / kOwnerLockFile).c_str()) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  dir.lock_ = std::move(lock);
  return dir;
}

namespace {

// Removes each folder of the system temporary directory whose name `ours` accepts, that is
// no link and belongs to this user, and that `doomed` picks, given the open folder.
std::vector<std::string> remove_temp_dirs(const std::function<bool(std::string_view name)>& ours,
                                          const std::function<bool(int folder)>& doomed) {
  std::vector<std::string> removed;
  const auto base = temp_folder();
  if (!base) return removed;
  const UniqueFd base_fd(::open(base->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto entries = list_folder(*base);
  if (!base_fd || !entries) return removed;
  for (const FolderEntry& entry : *entries) {
    const std::string name = entry.name;
    if (entry.kind != EntryKind::folder || !ours(name)) continue;
    // O_NOFOLLOW: a link put there since the listing is not followed to a folder elsewhere.
    const UniqueFd folder(::openat(base_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder || !mine(folder.get(), S_IFDIR) || !doomed(folder.get())) continue;
    if (remove_tree(*base / entry.name)) removed.push_back(name);
  }
  return removed;
}

// False only when `name` is certainly not in `folder`.
bool may_hold(int folder, const char* name) {
  struct stat info {};
  return ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

}  // namespace

std::vector<std::string> remove_abandoned_temp_dirs(const std::function<bool(std::string_view name)>& ours) {
  return remove_temp_dirs(ours, [](int folder) {
    const UniqueFd lock(::openat(folder, kOwnerLockFile, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    // Taken only when no process holds it: the owner's lock lasts as long as the owner.
    return lock && mine(lock.get(), S_IFREG) && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
  });
}

std::vector<std::string> remove_given_away_temp_dirs(const std::function<bool(std::string_view name)>& ours) {
  return remove_temp_dirs(ours, [](int folder) {
    if (may_hold(folder, kOwnerLockFile) || may_hold(folder, kOwnerLockPart)) return false;
    // A folder still being made holds nothing yet; one given away holds what was handed over.
    const int copy = ::dup(folder);
    DIR* entries = copy >= 0 ? ::fdopendir(copy) : nullptr;  // owns `copy` from here on
    if (entries == nullptr) {
      if (copy >= 0) ::close(copy);
      return false;
    }
    bool holds = false;
    for (const dirent* entry = ::readdir(entries); entry != nullptr && !holds; entry = ::readdir(entries)) {
      holds = std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..";
    }
    ::closedir(entries);
    return holds;
  });
}

}  // namespace tsy::platform
