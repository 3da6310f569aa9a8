#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/launcher.h"
#include "platform/owned_dir.h"
#include "platform/windows_text.h"

namespace tsy::platform {
namespace {

// The lock is the file being open: nobody else may open it for reading or writing, only
// delete it, which its owner does when it gives the folder away.
HANDLE open_lock(const std::filesystem::path& file, DWORD disposition) {
  return ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool plain_folder(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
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
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return removed;
  for (std::filesystem::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
    const std::string name = narrow(it->path().filename().wstring());
    if (!ours(name) || !plain_folder(it->path()) || !doomed(it->path())) continue;
    std::error_code failed;
    std::filesystem::remove_all(it->path(), failed);
    if (!failed) removed.push_back(name);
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
    if (::GetFileAttributesW((folder / kOwnerLockFile).c_str()) != INVALID_FILE_ATTRIBUTES ||
        ::GetLastError() != ERROR_FILE_NOT_FOUND) {
      return false;
    }
    // A folder still being made holds nothing yet; one given away holds what was handed over.
    std::error_code error;
    const bool empty = std::filesystem::is_empty(folder, error);
    return !error && !empty;
  });
}

}  // namespace tsy::platform
