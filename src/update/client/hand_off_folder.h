// The folder a download goes to and its installer starts from.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/owned_dir.h"
#include "util/semver.h"

namespace tsy::update {

// The hand-off's fresh private temporary directory "<Product>-<version>-updater-XXXXXX"
// (mode 0700; see hand_off_folder_prefix), owned by this process as platform::OwnedTempDir
// says, so that a start after a kill removes it. Removed with everything in it when the
// object goes, unless kept.
class HandOffFolder {
 public:
  static std::expected<HandOffFolder, std::string> make(const std::string& product_name, const Version& version);

  const std::filesystem::path& path() const { return dir_.path(); }
  // Where the package is downloaded to: "<Product>-<version>-package".
  std::filesystem::path package_file() const;
  // The installer was started: it owns the directory from now on.
  void keep() { dir_.give_away(); }
  // Removes the directory now, for a hand-off that ends the process without unwinding.
  void remove() { dir_.remove(); }

 private:
  HandOffFolder(platform::OwnedTempDir dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
  platform::OwnedTempDir dir_;
  std::string name_;  // "<Product>-<version>"
};

}  // namespace tsy::update
