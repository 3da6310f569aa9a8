/*
 * Turns the parts main chose into the matching installer on Linux, where the type held in the
 * variant alone decides which one is built.
 */
#include "update/install/debian_package_installer.h"
#include "update/install/make_installer.h"
#include "update/install/setup_program_installer.h"
#include "update/install/user_bundle_installer.h"
#include "util/overloaded.h"

namespace tsy::update {

std::unique_ptr<PackageInstaller> make_installer(const InstallerParts& parts, const InstallSettings& settings) {
  // There is no catch-all branch, so a new kind of parts fails to compile until it is handled
  // here. The branches spell out their return type because std::visit needs the same one from
  // each.
  return std::visit(
      Overloaded{[&](const SetupProgramParts& setup) -> std::unique_ptr<PackageInstaller> {
                   return std::make_unique<SetupProgramInstaller>(setup, settings);
                 },
                 [&](const UserBundleParts& bundle) -> std::unique_ptr<PackageInstaller> {
                   return std::make_unique<UserBundleInstaller>(bundle, settings);
                 },
                 [&](const DebianPackageParts& package) -> std::unique_ptr<PackageInstaller> {
                   return std::make_unique<DebianPackageInstaller>(package, settings);
                 }},
      parts);
}

}  // namespace tsy::update
