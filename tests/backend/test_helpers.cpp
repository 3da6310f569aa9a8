/*
 * Sets up the files a backend test starts from, hands their folders to a recording shell, and
 * polls for conditions with a time limit.
 */
#include "test_helpers.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "util/path_text.h"

namespace tsy::testing {
namespace fs = std::filesystem;

Layout::Layout() {
  write_file(seed / "settings.yml", "theme: system\n");
  write_file(seed / "cordis.patch.yml", "patches: []\n");
  // Until a test calls script(), a runtime started on this layout just hangs.
  write_file(entry, "hang\n");
  fs::create_directories(data);
}

void Layout::point(RecordingShell& shell) const {
  shell.resource_dir_result = resource;
  shell.app_data_dir_result = data;
}

fs::path stand_in_dir() { return path_from_text(TSY_STAND_IN_DIR); }

void open_main_window(RecordingShell& shell) {
  auto created = shell.create_window(main_window_spec(), [] { return true; });
  if (!created) std::abort();
}

bool wait_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    // Looked at only after the condition failed, so the condition is tried at least once and a
    // late success still counts.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tsy::testing
