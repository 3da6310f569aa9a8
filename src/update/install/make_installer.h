// The installer main chose (installer_parts.h), built inside the update-client module.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/config.h"
#include "update/client/package_installer.h"
#include "update/install/installer_parts.h"

namespace tsy::update {

// How this build installs a verified package: its configuration and the program's arguments.
struct InstallSettings {
  std::string product_name{};
  InstallMode install_mode = InstallMode::Passive;
  std::vector<std::string> installer_args{};
  std::vector<std::string> program_args{};  // the shell's own arguments, without the program path
  std::uint64_t max_package_size = 0;      // the most an unpacked package may hold
  std::string publisher{};  // whom a setup program must be signed by; empty: the program's own signer
};

// The settings of `config`, with `program_args` the arguments the program was started with.
InstallSettings install_settings(const Config& config, const std::vector<std::string>& program_args);

// The installer `parts` name, with those parts.
std::unique_ptr<PackageInstaller> make_installer(const InstallerParts& parts, const InstallSettings& settings);

}  // namespace tsy::update
