#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/files.h"
#include "platform/files_windows.h"
#include "platform/folders.h"
#include "platform/launcher.h"
#include "platform/owned_dir.h"
#include "platform/windows_text.h"

namespace tsy::platform {
namespace {

// The lock is the file being open: nobody else may open it for reading or writing, only
// delete it, which its owner does when it gives the folder away.
HANDLE open_lock(const std::filesystem::path& file, DWORD disposition) {
  return ::CreateFileW(extended_path(file).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

std::expected<OwnedTempDir, std::string> OwnedTempDir::make(std::string_view prefix) {
  auto made = make_private_temp_dir(prefix);
  if (!made) return std::unexpected(made.error());
  OwnedTempDir dir(std::move(*made), UniqueFd());  // removes the folder on the failures below
  // Made and locked in one call: nobody sees the lock file unlocked.
  const HANDLE lock = open_lock(dir.path_ / kOwnerLockFile, CREATE_NEW);
  if (lock == INVALID_HANDLE_VALUE) return std::unexpected(windows_error_text(::GetLastError()));
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(lock), _O_RDWR);
  if (fd < 0) {
    ::CloseHandle(lock);
    return std::unexpected(windows_error_text(ERROR_TOO_MANY_OPEN_FILES));
  }
  dir.lock_.reset(fd);
  return dir;
}

namespace {

// Removes each folder of the user's temporary folder whose name `ours` accepts, that is no
// reparse point, and that `doomed` picks. The user's temporary folder is the user's own:
// everything in it counts as this user's.
std::vector<std::string> remove_temp_dirs(const std::function<bool(std::string_view name)>& ours,
                                          const std::function<bool(const std::filesystem::path& folder)>& doomed) {
  std::vector<std::string> removed;
  const auto base = temp_folder();
  if (!base) return removed;
  // The system's listing takes a temporary folder longer than 260 characters, and tells
  // reparse points from folders.
  const auto entries = list_folder(*base);
  if (!entries) return removed;
  for (const FolderEntry& entry : *entries) {
    const std::string name = narrow(entry.name.native());
    if (entry.kind != EntryKind::folder || !ours(name)) continue;
    const auto folder = *base / entry.name;
    if (doomed(folder) && remove_tree(folder)) removed.push_back(name);
  }
  return removed;
}

}  // namespace

std::vector<std::string> remove_abandoned_temp_dirs(const std::function<bool(std::string_view name)>& ours) {
  return remove_temp_dirs(ours, [](const std::filesystem::path& folder) {
    // Opened only when no process holds it: the owner's lock lasts as long as the owner.
    const HANDLE lock = open_lock(folder / kOwnerLockFile, OPEN_EXISTING);
    if (lock == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool regular = ::GetFileInformationByHandle(lock, &info) &&
                         !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    ::CloseHandle(lock);
    return regular;
  });
}

std::vector<std::string> remove_given_away_temp_dirs(const std::function<bool(std::string_view name)>& ours) {
  return remove_temp_dirs(ours, [](const std::filesystem::path& folder) {
    // A lock being deleted by its owner still has a name.
    if (::GetFileAttributesW(extended_path(folder / kOwnerLockFile).c_str()) != INVALID_FILE_ATTRIBUTES ||
        ::GetLastError() != ERROR_FILE_NOT_FOUND) {
      return false;
    }
    // A folder still being made holds nothing yet; one given away holds what was handed over.
    const auto entries = list_folder(folder);
    return entries && !entries->empty();
  });
}

}  // namespace tsy::platform
