/*
 * Connects the program to the two Linux installers and to the trial of a new version. The
 * first-start confirmation is read from the environment in at_start and held in State until
 * main_window_shown confirms it. own_installer only picks and fills the parts for a bundle type;
 * their callbacks run later, when the installer calls them. record_rollback hands a note found
 * under the bundle's root to the updater.
 */
#include <chrono>

#include "bundle/rollback_note.h"
#include "bundle/trial.h"
#include "bundle/user_bundle.h"
#include "platform/folders.h"
#include "platform/launcher.h"
#include "platform_installs.h"

namespace tsy {
namespace {

// The package manager may wait for the user's password.
constexpr std::chrono::minutes kPackageManagerBound{10};

}  // namespace

struct PlatformInstalls::State {
  bundle::FirstStartConfirmation first_start;
};

PlatformInstalls PlatformInstalls::at_start() {
  return PlatformInstalls(std::make_unique<State>(State{bundle::FirstStartConfirmation::from_environment()}));
}

PlatformInstalls::PlatformInstalls(std::unique_ptr<State> state) : state_(std::move(state)) {}
PlatformInstalls::PlatformInstalls(PlatformInstalls&&) noexcept = default;
// Defined here and not in the header, because unique_ptr can delete State only where it is a
// complete type.
PlatformInstalls::~PlatformInstalls() = default;

std::optional<update::InstallerParts> PlatformInstalls::own_installer(const std::string& bundle_type,
                                                                      platform::AppShell& shell,
                                                                      const std::function<void()>& stop_backend,
                                                                      const std::filesystem::path& data_dir) const {
  if (bundle_type == "linux-user") {
    // hand_over keeps a reference to the shell, so the shell must outlive these parts;
    // stop_backend is copied.
    return update::UserBundleParts{
        .root = bundle::user_bundle_root(data_dir),
        .watcher = platform::executable_dir().value_or(std::filesystem::path()) / "tsy-update-watcher",
        .stop_backend = stop_backend,
        .hand_over = [&shell](const std::vector<std::string>& argv) { shell.hand_over(argv); }};
  }
  if (bundle_type == "deb") {
    return update::DebianPackageParts{.run_command =
                                          [](const std::vector<std::string>& argv) {
                                            return platform::run_to_completion(argv, kPackageManagerBound);
                                          },
                                      .stop_backend = stop_backend,
                                      .restart = [&shell] { shell.restart(); }};
  }
  // The caller then falls back to its setup program parts.
  return std::nullopt;
}

// Needs a live state_: a moved-from object holds null here.
void PlatformInstalls::main_window_shown() { state_->first_start.confirm(); }

void PlatformInstalls::record_rollback(update::Updater& updater, const std::filesystem::path& data_dir) const {
  // Without a note the updater is not touched.
  if (auto note = bundle::take_rollback_note(bundle::user_bundle_root(data_dir))) {
    updater.record_rollback(note->failed_version, note->restored_version, note->reason);
  }
}

}  // namespace tsy
