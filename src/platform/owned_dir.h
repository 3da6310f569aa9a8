// Private temporary folders that tell whether the process that made them still runs, so that
// a later start can remove the ones a killed process left behind (a download cut short
// leaves up to the largest package accepted). Each holds a lock file that its maker keeps
// locked for the folder's life (Linux: flock; Windows: open without sharing). The system
// drops the lock when the process ends, however it ends, so a folder whose lock can be
// taken has no owner any more; a folder without the lock file is never taken for abandoned.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace tsy::platform {

// The lock file in every owned folder.
inline constexpr const char* kOwnerLockFile = "owner.lock";

// One owned folder. Not copyable; one thread at a time.
class OwnedTempDir {
 public:
  // Makes `prefix` + 6 random letters or digits in the system temporary directory (as
  // make_private_temp_dir does), with its lock file already locked when it appears under its
  // name.
  // Fails with the system's error text (and leaves nothing behind).
  static std::expected<OwnedTempDir, std::string> make(std::string_view prefix);

  OwnedTempDir(OwnedTempDir&& other) noexcept;
  OwnedTempDir& operator=(OwnedTempDir&&) = delete;
  OwnedTempDir(const OwnedTempDir&) = delete;
  // Removes the folder with everything in it, unless it was given away or removed.
  ~OwnedTempDir();

  const std::filesystem::path& path() const { return path_; }
  // Another program takes the folder over (an installer started from it): the lock file
  // goes, so that no later start takes the folder for abandoned, and the folder stays.
  void give_away();
  // Removes the folder now, for a hand-off that ends the process without unwinding.
  void remove();

 private:
  OwnedTempDir(std::filesystem::path path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::filesystem::path path_;  // empty once given away or removed
  UniqueFd lock_;
};

// Removes from the system temporary directory each folder whose name `ours` accepts, that
// belongs to this user and holds a lock file of this user that nobody holds locked. A link
// (on Windows any reparse point), a folder of another user, and a folder without the lock
// file or with its lock held are left alone. Returns the names of the folders removed. Blocks on the file system; any thread.
std::vector<std::string> remove_abandoned_temp_dirs(const std::function<bool(std::string_view name)>& ours);

// Removes from the system temporary directory each folder whose name `done` accepts, that
// belongs to this user and was given away: it holds neither the lock file nor the lock file
// being made, and is not empty (a folder still being made is). Links and folders of other
// users are left alone, as above; whether the program a folder was given to has finished is
// for `done` to judge. Returns the names of the folders removed. Blocks on the file system;
// any thread.
std::vector<std::string> remove_given_away_temp_dirs(const std::function<bool(std::string_view name)>& done);

}  // namespace tsy::platform
