/*
 * Installs a downloaded package in the way the configured bundle type calls for. A per-user bundle
 * is unpacked beside the running version, made current and handed to the watcher; a Debian package
 * goes to apt-get through pkexec, after which the program restarts. `enter` is asked before
 * unpacking and before installing and may refuse, which cancels the install; once the switch or
 * apt-get has begun, nothing here cancels it.
 */
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "bundle/user_bundle.h"
#include "update/client/installer.h"
#include "util/system_message.h"

namespace tsy::update {
namespace {

// The new version goes beside the running one and "current" switches to it; the program
// then hands over to the watcher, which starts the new version and goes back if it fails.
std::expected<void, ClientError> switch_user_bundle(HandOffFolder& folder, const std::string& version,
                                                    const InstallSettings& settings, const HandOffHooks& hooks,
                                                    const StepCallback& enter, std::stop_token stop) {
  const auto& root = hooks.user_bundle_root;
  // Read before anything changes: the watcher needs the old version's name to go back to it.
  auto previous = bundle::current_version(root);
  if (!previous) {
    return install_failure("this copy is not installed for the user (" + (root / "current").string() + ": " +
                           previous.error() + ")");
  }
  // Checked while the old version is still current, because without a runnable watcher nothing
  // could take over after the switch.
  if (::access(hooks.watcher.c_str(), X_OK) != 0) return install_failure(hooks.watcher.string() + ": " + os_error_text(errno));
  if (!enter(InstallStep::Unpacking)) return std::unexpected(install_cancelled());
  if (auto unpacked = bundle::unpack_version(root, folder.package_file(), version, settings.max_package_size, stop);
      !unpacked) {
    // A stop can surface as a failed unpacking, so it is told apart here and reported as a
    // cancellation.
    if (stop.stop_requested()) return std::unexpected(install_cancelled());
    return install_failure(unpacked.error());
  }
  folder.remove();  // unpacked; the hand-over below ends the process without unwinding
  if (!enter(InstallStep::Installing)) {
    // Not current, so no running copy uses it.
    std::error_code ignored;
    std::filesystem::remove_all(root / version, ignored);
    return std::unexpected(install_cancelled());
  }
  if (auto switched = bundle::point_current_at(root, version); !switched) return install_failure(switched.error());

  // Going from 1.0.0 to 1.1.0 gives: watcher, root, "1.0.0", "1.1.0", "--", then the program's own
  // arguments after the separator.
  std::vector<std::string> argv{hooks.watcher.string(), root.string(), *previous, version, "--"};
  argv.insert(argv.end(), settings.program_args.begin(), settings.program_args.end());
  hooks.stop_backend();
  hooks.hand_over(argv);
  return {};
}

std::expected<void, ClientError> install_debian_package(HandOffFolder& folder, const std::string& version,
                                                        const InstallSettings& settings, const HandOffHooks& hooks,
                                                        const StepCallback& enter) {
  // apt-get takes an argument as a package file only by its ".deb" ending.
  const auto file = folder.path() / (settings.product_name + "-" + version + ".deb");
  std::error_code renamed;
  std::filesystem::rename(folder.package_file(), file, renamed);
  if (renamed) return install_failure(os_error_text(renamed.value()));
  if (!enter(InstallStep::Installing)) return std::unexpected(install_cancelled());
  auto installed = hooks.run_command({"pkexec", "apt-get", "install", "-y", file.string()});
  // Removed before the result is looked at, so a failed install clears the folder too. The backend
  // is stopped only after success, so a failure leaves it running.
  folder.remove();
  if (!installed) return install_failure("installing the package failed: " + installed.error());
  hooks.stop_backend();
  hooks.restart();
  return {};
}

}  // namespace

std::optional<std::expected<void, ClientError>> install_by_bundle_type(HandOffFolder& folder, const Version& version,
                                                                       const InstallSettings& settings,
                                                                       const HandOffHooks& hooks,
                                                                       const StepCallback& enter,
                                                                       std::optional<PackageKind> kind,
                                                                       std::stop_token stop) {
  if (settings.bundle_type == "linux-user") {
    // An empty `kind` also differs from Gzip, so a package of no known kind is refused.
    if (kind != PackageKind::Gzip) return install_failure("the package is not a per-user bundle (.tar.gz)");
    return switch_user_bundle(folder, version.to_string(), settings, hooks, enter, stop);
  }
  if (settings.bundle_type == "deb") {
    if (kind != PackageKind::Deb) return install_failure("the package is not a Debian package");
    return install_debian_package(folder, version.to_string(), settings, hooks, enter);
  }
  // An empty optional means no install was attempted for this bundle type, unlike an error inside
  // it.
  return std::nullopt;
}

}  // namespace tsy::update
