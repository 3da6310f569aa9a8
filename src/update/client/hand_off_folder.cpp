/*
 * Makes the private temporary folder of one hand-off and names the package file in it.
 */
#include "update/client/hand_off_folder.h"

#include "update/client/update_client.h"

namespace tsy::update {

std::expected<HandOffFolder, std::string> HandOffFolder::make(const std::string& product_name, const Version& version) {
  const std::string name = product_name + "-" + version.to_string();
  auto directory = platform::OwnedTempDir::make(hand_off_folder_prefix(product_name, version.to_string()));
  if (!directory) return std::unexpected(directory.error());
  return HandOffFolder(std::move(*directory), name);
}

// For product "Demo" and version 1.2.0 the file is "Demo-1.2.0-package"; the folder's own name
// comes from hand_off_folder_prefix instead.
std::filesystem::path HandOffFolder::package_file() const { return path() / (name_ + "-package"); }

}  // namespace tsy::update
