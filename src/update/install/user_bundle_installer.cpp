/*
 * Installs a per-user bundle by unpacking it as a new version folder under the root, pointing
 * "current" at it and handing the process over to the watcher. The checks that can refuse the
 * update come before unpacking, and the switch comes after the last cancel point, so a cancelled
 * update leaves "current" as it was.
 */
#include "update/install/user_bundle_installer.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "bundle/user_bundle.h"
#include "update/install/package_kind.h"
#include "util/system_message.h"

namespace tsy::update {

std::expected<void, ClientError> UserBundleInstaller::install(HandOffFolder& folder, const Version& new_version,
                                                              const StepCallback& enter, std::stop_token stop) {
  const auto kind = read_package_kind(folder.package_file());
  if (!kind) return install_failure(kind.error());
  // An unrecognised package is nullopt, which also differs from Gzip and is refused here.
  if (*kind != PackageKind::Gzip) return install_failure("the package is not a per-user bundle (.tar.gz)");

  const std::string version = new_version.to_string();
  const auto& root = parts_.root;
  // Read before the switch below: afterwards "current" names the new version, and the watcher
  // needs the old one to go back to.
  auto previous = bundle::current_version(root);
  if (!previous) {
    return install_failure("this copy is not installed for the user (" + (root / "current").string() + ": " +
                           previous.error() + ")");
  }
  // Checked early, because the watcher is needed only after "current" has moved.
  if (::access(parts_.watcher.c_str(), X_OK) != 0) return install_failure(parts_.watcher.string() + ": " + os_error_text(errno));
  if (!enter(InstallStep::Unpacking)) return std::unexpected(install_cancelled());
  if (auto unpacked = bundle::unpack_version(root, folder.package_file(), version, settings_.max_package_size, stop);
      !unpacked) {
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

  // The "--" separates the watcher's own arguments from those of the program.
  std::vector<std::string> argv{parts_.watcher.string(), root.string(), *previous, version, "--"};
  argv.insert(argv.end(), settings_.program_args.begin(), settings_.program_args.end());
  parts_.stop_backend();
  parts_.hand_over(argv);
  return {};
}

}  // namespace tsy::update
