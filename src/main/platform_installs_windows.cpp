/*
 * Fills the same interface for Windows with nothing behind it: own_installer gives nullopt for
 * every bundle type, so main uses its setup program parts, and the two later calls do nothing.
 */
#include "platform_installs.h"

namespace tsy {

// Windows' installers need nothing of the running program but its end.
struct PlatformInstalls::State {};

// The empty State is still allocated, so state_ is non-null as on Linux.
PlatformInstalls PlatformInstalls::at_start() { return PlatformInstalls(std::make_unique<State>()); }

PlatformInstalls::PlatformInstalls(std::unique_ptr<State> state) : state_(std::move(state)) {}
PlatformInstalls::PlatformInstalls(PlatformInstalls&&) noexcept = default;
PlatformInstalls::~PlatformInstalls() = default;

std::optional<update::InstallerParts> PlatformInstalls::own_installer(const std::string&, platform::AppShell&,
                                                                      const std::function<void()>&,
                                                                      const std::filesystem::path&) const {
  return std::nullopt;
}
void PlatformInstalls::main_window_shown() {}
void PlatformInstalls::record_rollback(update::Updater&, const std::filesystem::path&) const {}

}  // namespace tsy
