/*
 * Tells package kinds apart by their leading bytes, so the file's name and extension play no part.
 * read_package_kind reads the head of the file and hands it to package_kind; a failed read is the
 * outer error, while an unrecognised start is a success that holds nullopt.
 */
#include "update/install/package_kind.h"

#include "platform/files.h"

namespace tsy::update {

// An empty package matches none of the marks and gives nullopt.
std::optional<PackageKind> package_kind(std::string_view package) {
  const bool zip = package.starts_with(std::string_view("PK\x03\x04", 4)) ||
                   package.starts_with(std::string_view("PK\x05\x06", 4)) ||
                   package.starts_with(std::string_view("PK\x07\x08", 4)) ||
                   package.starts_with(std::string_view("PK00PK\x03\x04", 8));
  if (zip) return PackageKind::Zip;
  if (package.starts_with("MZ")) return PackageKind::Nsis;
  if (package.starts_with("\x1f\x8b")) return PackageKind::Gzip;
  if (package.starts_with("!<arch>\n")) return PackageKind::Deb;
  if (package.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))) return PackageKind::Msi;
  return std::nullopt;
}

std::expected<std::optional<PackageKind>, std::string> read_package_kind(const std::filesystem::path& file) {
  // The first 8 bytes tell the kind.
  const auto head = platform::read_regular_file(file, 7);
  if (!head) return std::unexpected(head.error().text);
  return package_kind(*head);
}

}  // namespace tsy::update
