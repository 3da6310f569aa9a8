#include "platform/owned_dir.h"

#include <utility>

#include "platform/files.h"

namespace tsy::platform {

OwnedTempDir::OwnedTempDir(OwnedTempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}

OwnedTempDir::~OwnedTempDir() { remove(); }

void OwnedTempDir::give_away() {
  if (path_.empty()) return;
  // Removed while still locked, so that no cleaner takes the folder in between (Windows
  // allows it: the file is open for deletion by others).
  (void)remove_tree(path_ / kOwnerLockFile);
  path_.clear();
  lock_.reset();
}

void OwnedTempDir::remove() {
  if (path_.empty()) return;
  // Unlocked first: Windows deletes no file that is open. A cleaner that takes the lock
  // meanwhile removes what is being removed anyway.
  lock_.reset();
  (void)remove_tree(path_);
  path_.clear();
}

}  // namespace tsy::platform
