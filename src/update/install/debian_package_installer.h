// The Debian package ("deb", Linux): installed with "pkexec apt-get install -y <file>"
// (arguments as a vector, no shell), then the program restarts into the new version.
#pragma once

#include "update/client/package_installer.h"
#include "update/install/installer_parts.h"
#include "update/install/make_installer.h"

namespace tsy::update {

class DebianPackageInstaller final : public PackageInstaller {
 public:
  DebianPackageInstaller(DebianPackageParts parts, InstallSettings settings)
      : parts_(std::move(parts)), settings_(std::move(settings)) {}

  std::expected<void, ClientError> install(HandOffFolder& folder, const Version& version, const StepCallback& enter,
                                           std::stop_token stop) override;

 private:
  const DebianPackageParts parts_;
  const InstallSettings settings_;
};

}  // namespace tsy::update
