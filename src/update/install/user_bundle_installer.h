// The per-user bundle ("linux-user", Linux): a gzip tar unpacked as the new version beside
// the running one, "current" switched to it, then the program hands over to the watcher of
// its first start ("<watcher> ROOT PREVIOUS NEW -- <program arguments>"), which starts the
// new version and goes back if it fails.
#pragma once

#include "update/client/package_installer.h"
#include "update/install/installer_parts.h"
#include "update/install/make_installer.h"

namespace tsy::update {

class UserBundleInstaller final : public PackageInstaller {
 public:
  UserBundleInstaller(UserBundleParts parts, InstallSettings settings)
      : parts_(std::move(parts)), settings_(std::move(settings)) {}

  std::expected<void, ClientError> install(HandOffFolder& folder, const Version& version, const StepCallback& enter,
                                           std::stop_token stop) override;

 private:
  const UserBundleParts parts_;
  const InstallSettings settings_;
};

}  // namespace tsy::update
