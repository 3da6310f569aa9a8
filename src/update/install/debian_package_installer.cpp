/*
 * Installs a downloaded Debian package through the system's package manager and then restarts the
 * program. The package is checked and renamed before the Installing step is announced, so a
 * failure up to there leaves the system unchanged. The backend is stopped only after the package
 * manager has succeeded, so a failed install leaves it running.
 */
#include "update/install/debian_package_installer.h"

#include <system_error>

#include "update/install/package_kind.h"
#include "util/system_message.h"

namespace tsy::update {

std::expected<void, ClientError> DebianPackageInstaller::install(HandOffFolder& folder, const Version& version,
                                                                 const StepCallback& enter, std::stop_token) {
  const auto kind = read_package_kind(folder.package_file());
  if (!kind) return install_failure(kind.error());
  if (*kind != PackageKind::Deb) return install_failure("the package is not a Debian package");

  // apt-get takes an argument as a package file only by its ".deb" ending.
  const auto file = folder.path() / (settings_.product_name + "-" + version.to_string() + ".deb");
  std::error_code renamed;
  std::filesystem::rename(folder.package_file(), file, renamed);
  if (renamed) return install_failure(os_error_text(renamed.value()));
  if (!enter(InstallStep::Installing)) return std::unexpected(install_cancelled());
  auto installed = parts_.run_command({"pkexec", "apt-get", "install", "-y", file.string()});
  // The command has ended by now, so its file is no longer needed. Removing the folder before
  // looking at the result covers both outcomes, and restart does not return to do it later.
  folder.remove();
  if (!installed) return install_failure("installing the package failed: " + installed.error());
  parts_.stop_backend();
  parts_.restart();
  return {};
}

}  // namespace tsy::update
