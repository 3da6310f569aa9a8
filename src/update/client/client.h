// The real update client, built from the fixed configuration.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/config.h"
#include "update/client/installer.h"
#include "update/client/release_feed.h"
#include "update/client/update_client.h"

namespace tsy::update {

// This build's platform values: "linux", the configured architecture and bundle type.
PlatformValues this_platform(const Config& config);

// Builds a client for one check or one install. `program_args` are the arguments the
// program was started with, without the program path; they go to the installer.
// Fails with "Updater does not have any endpoints set." or the version parser's message
// for an unusable configured version. The client may be used from any one thread at a time.
std::expected<std::unique_ptr<UpdateClient>, std::string> make_update_client(const Config& config,
                                                                            const PlatformValues& platform,
                                                                            const std::vector<std::string>& program_args,
                                                                            const HandOffHooks& hooks);

}  // namespace tsy::update
