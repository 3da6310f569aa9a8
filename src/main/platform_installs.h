// What the platform's own ways of installing a new version add to the program.
//
// Linux: the per-user bundle and the Debian package. A new version's first start runs on
// trial and is confirmed once the main window shows; a version that failed its first start
// left a rollback note, which the version gone back to records; the hand-off needs the
// bundle's root, the watcher of a new version's first start and the package manager.
// Windows: nothing of this. Its installers replace the program while it does not run and
// start it again; nothing stays on trial and nothing is rolled back.
#pragma once

#include <filesystem>
#include <memory>

#include "update/client/installer.h"
#include "update/updater.h"

namespace tsy {

class PlatformInstalls {
 public:
  // Before any thread or child exists: a first start on trial keeps what it inherited to
  // itself.
  static PlatformInstalls at_start();
  PlatformInstalls(PlatformInstalls&&) noexcept;
  ~PlatformInstalls();

  // Adds what the hand-offs of this platform's own bundle types need; `data_dir` is the
  // program's roaming data folder (empty when it has none).
  void add_hand_off_hooks(update::HandOffHooks& hooks, const std::filesystem::path& data_dir) const;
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
