#include "platform/code_signature.h"
#include "update/install/make_installer.h"
#include "update/install/setup_program_installer.h"

namespace tsy::update {

// Windows installs every bundle type with a setup program, whose publisher the system's own
// check reads: main gives no other parts here.
std::unique_ptr<PackageInstaller> make_installer(const InstallerParts& parts, const InstallSettings& settings) {
  return std::make_unique<SetupProgramInstaller>(std::get<SetupProgramParts>(parts), settings,
                                                 platform::code_signature);
}

}  // namespace tsy::update
