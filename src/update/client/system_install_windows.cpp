#include "update/client/installer.h"

namespace tsy::update {

// Windows installs through installers only: every bundle type takes the installer hand-off.
std::optional<std::expected<void, ClientError>> install_by_bundle_type(HandOffFolder&, const Version&,
                                                                       const InstallSettings&, const HandOffHooks&,
                                                                       const StepCallback&,
                                                                       std::optional<PackageKind>, std::stop_token) {
  return std::nullopt;
}

}  // namespace tsy::update
