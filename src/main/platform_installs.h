// What the platform's own ways of installing a new version add to the program.
//
// Linux: the per-user bundle and the Debian package. A new version's first start runs on
// trial and is confirmed once the main window shows; a version that failed its first start
// left a rollback note, which the version gone back to records; their installers need the
// bundle's root, the watcher of a new version's first start and the package manager.
// Windows: nothing of this. Its installers replace the program while it does not run and
// start it again; nothing stays on trial and nothing is rolled back.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/app_shell.h"
#include "update/install/installer_parts.h"
#include "update/updater.h"

namespace tsy {

class PlatformInstalls {
 public:
  // Before any thread or child exists: a first start on trial keeps what it inherited to
  // itself.
  static PlatformInstalls at_start();
  PlatformInstalls(PlatformInstalls&&) noexcept;
  ~PlatformInstalls();

  // The installer of `bundle_type` when it is one of this platform's own, with the parts it
  // uses: the shell's restart and hand-over, `stop_backend` (which takes the windows away
  // and returns once the backend has ended); `data_dir` is the program's roaming data folder
  // (empty when it has none). nullopt for any other bundle type.
  std::optional<update::InstallerParts> own_installer(const std::string& bundle_type, platform::AppShell& shell,
                                                      const std::function<void()>& stop_backend,
                                                      const std::filesystem::path& data_dir) const;
  // The main window has shown: a first start on trial went well. Main thread.
  void main_window_shown();
  // Records what a failed new version left for this one (the updater skips it). Main thread,
  // before the updater's first check.
  void record_rollback(update::Updater& updater, const std::filesystem::path& data_dir) const;

 private:
  struct State;
  explicit PlatformInstalls(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tsy
