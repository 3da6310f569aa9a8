#include "platform/owned_dir.h"

#include <system_error>
#include <utility>

namespace tsy::platform {

OwnedTempDir::OwnedTempDir(OwnedTempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}

OwnedTempDir::~OwnedTempDir() { remove(); }

void OwnedTempDir::give_away() {
  if (path_.empty()) return;
  // Removed while still locked, so that no cleaner takes the folder in between (Windows
  // allows it: the file is open for deletion by others).
  std::error_code ignored;
  std::filesystem::remove(path_ / kOwnerLockFile, ignored);
  path_.clear();
  lock_.reset();
}

void OwnedTempDir::remove() {
  if (path_.empty()) return;
  // Unlocked first: Windows deletes no file that is open. A cleaner that takes the lock
  // meanwhile removes what is being removed anyway.
  lock_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace tsy::platform
