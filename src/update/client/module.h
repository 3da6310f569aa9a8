// The update client as a module of its own, "tsy-update-client.so" (Windows:
// "tsy-update-client.dll") beside the program. The
// program loads it when the first check or install needs a client (five seconds after
// start-up at the earliest), so that libcurl with its TLS libraries, libarchive, libzip and
// libsodium are neither loaded nor initialised while the window comes up.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/config.h"
#include "update/client/update_client.h"
#include "update/install/installer_parts.h"

namespace tsy::update {

inline constexpr const char* kClientModuleFile = TSY_CLIENT_MODULE_FILE;
inline constexpr const char* kClientModuleSymbol = "tsy_update_client_module";

// What the module exports under kClientModuleSymbol. `make` builds a client as
// make_update_client does, for this build's platform, with the installer `installer` names
// (given the program's arguments, without the program path, for the new version's start).
struct ClientModule {
  std::expected<std::unique_ptr<UpdateClient>, std::string> (*make)(const Config& config,
                                                                   const std::vector<std::string>& program_args,
                                                                   const InstallerParts& installer);
};

}  // namespace tsy::update
