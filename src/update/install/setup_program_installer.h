// Windows' installers: a setup program (NSIS or MSI, or a ZIP archive holding one) started
// with the install mode's arguments, after which the program ends. The package's first bytes
// tell which; every bundle type on Windows installs so, and on Linux every type that is not
// one of the system's own (user_bundle_installer.h, debian_package_installer.h).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "update/client/package_installer.h"
#include "update/install/installer_parts.h"
#include "update/install/make_installer.h"
#include "update/install/package_kind.h"

namespace tsy::update {

// NSIS: the mode's arguments, "/UPDATE", "/ARGS", the program's arguments, the installer arguments.
std::vector<std::string> nsis_arguments(InstallMode mode, const std::vector<std::string>& program_args,
                                        const std::vector<std::string>& installer_args);
// MSI: "/i", the quoted path, the mode's argument, "/promptrestart", the installer
// arguments, "AUTOLAUNCHAPP=True", and LAUNCHAPPARGS="…" with the escaped program arguments.
std::vector<std::string> msi_arguments(std::string_view quoted_path, InstallMode mode,
                                       const std::vector<std::string>& program_args,
                                       const std::vector<std::string>& installer_args);
// One program argument as it appears inside LAUNCHAPPARGS="…".
std::string escape_launch_argument(std::string_view argument);
// $SYSTEMROOT\System32\msiexec.exe when SYSTEMROOT is set and valid UTF-8, else msiexec.exe.
std::string msiexec_path(const std::optional<std::string>& systemroot);

struct Installer {
  PackageKind kind;  // Nsis or Msi
  std::filesystem::path path;
};

// The first regular file at the top of `directory`, in byte order of the names, whose
// extension is exactly "exe" or "msi".
std::expected<Installer, std::string> find_installer(const std::filesystem::path& directory);

// The program and the parameter string handed to "open".
struct Launch {
  std::string program;
  std::string parameters;
};
Launch installer_launch(const Installer& installer, const InstallSettings& settings,
                        const std::optional<std::string>& systemroot);

// Turns the package into the installer (a plain installer is renamed
// "<Product>-<version>-installer.exe" or ".msi"; an archive is extracted beside it, after
// Unpacking, and then removed); with `read_signature` (Windows: platform::code_signature),
// checks that the installer is signed by the running program's publisher; then, after
// Installing, keeps the folder and stops the backend, runs the pre-exit cleanup, opens the
// installer and ends the process. Any other package: "invalid updater binary format".
class SetupProgramInstaller final : public PackageInstaller {
 public:
  SetupProgramInstaller(SetupProgramParts parts, InstallSettings settings, SignatureReader read_signature = {})
      : parts_(std::move(parts)), settings_(std::move(settings)), read_signature_(std::move(read_signature)) {}

  std::expected<void, ClientError> install(HandOffFolder& folder, const Version& version, const StepCallback& enter,
                                           std::stop_token stop) override;

 private:
  const SetupProgramParts parts_;
  const InstallSettings settings_;
  const SignatureReader read_signature_;
};

}  // namespace tsy::update
