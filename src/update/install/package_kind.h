// What a downloaded package is, from its first bytes.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tsy::update {

enum class PackageKind { Zip, Nsis, Msi, Gzip, Deb };

// Recognised from the first bytes; nullopt for anything else.
std::optional<PackageKind> package_kind(std::string_view package);

// The kind of the package in `file`; the failure text when it cannot be read.
std::expected<std::optional<PackageKind>, std::string> read_package_kind(const std::filesystem::path& file);

}  // namespace tsy::update
