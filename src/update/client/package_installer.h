// What the client hands a verified package to: the installer of this build's bundle type
// (update/install/), which main chooses and the client is given.
#pragma once

#include <expected>
#include <stop_token>

#include "update/client/hand_off_folder.h"
#include "update/client/update_client.h"

namespace tsy::update {

class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  // Installs the verified package of `version` in `folder.package_file()`. `enter` is asked
  // before unpacking (Unpacking, for a package that is unpacked) and before the hand-off
  // (Installing); a refusal ends the call with kind Cancelled, and what was unpacked goes
  // again. A stop requested on `stop` while unpacking ends the unpacking within one read and
  // the call likewise. Returns only on failure or refusal, or when the program's parts
  // return; on failure the folder is left to its owner, who removes it. Failures have kind
  // Install. Runs on the calling thread.
  virtual std::expected<void, ClientError> install(HandOffFolder& folder, const Version& version,
                                                   const StepCallback& enter, std::stop_token stop) = 0;
};

}  // namespace tsy::update
