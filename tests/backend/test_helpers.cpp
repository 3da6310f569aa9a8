#include "test_helpers.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tsy::testing {
namespace fs = std::filesystem;

void GatedShell::sleep(std::chrono::milliseconds duration) {
  RecordingShell::sleep(duration);
  std::unique_lock lock(gate_mutex_);
  gate_.wait(lock, [&] { return released_; });
}

void GatedShell::release_sleepers() {
  std::lock_guard lock(gate_mutex_);
  released_ = true;
  gate_.notify_all();
}

Layout::Layout() {
  write_file(seed / "settings.yml", "theme: system\n");
  write_file(seed / "cordis.patch.yml", "patches: []\n");
  write_file(entry, "hang\n");
  fs::create_directories(data);
}

void Layout::point(RecordingShell& shell) const {
  shell.resource_dir_result = resource;
  shell.app_data_dir_result = data;
}

fs::path stand_in_dir() { return TSY_STAND_IN_DIR; }

void open_main_window(RecordingShell& shell) {
  auto created = shell.create_window(shell.config().main_window, [] { return true; });
  if (!created) std::abort();
}

}  // namespace tsy::testing
