// Update clients from the update-client module (update/client/module.h), which the first
// client asked for loads.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/config.h"
#include "update/client/update_client.h"
#include "update/install/installer_parts.h"

namespace tsy::update {

// A factory whose first call loads `module_file`; every call then builds a client with the
// module's `make`, with the installer `installer` names. A module that cannot be loaded
// fails every call with "the update client cannot be loaded: " and the loader's text. `config` must outlive the factory. Any thread.
UpdateClientFactory module_client_factory(const std::filesystem::path& module_file, const Config& config,
                                          const std::vector<std::string>& program_args,
                                          const InstallerParts& installer);

}  // namespace tsy::update
