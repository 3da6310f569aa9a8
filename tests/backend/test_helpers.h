// Helpers of the backend tests: poisoning the Backend's lock, a shipped layout in a
// temporary folder, the stand-in runtime, bounded waits.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "backend/backend.h"
#include "log_capture.h"
#include "recording_shell.h"
#include "temp_dir.h"

namespace tsy::backend {

// How long the tests' shutdowns give a runtime to end after SIGTERM, as the program does.
inline constexpr std::chrono::milliseconds kStopGrace = std::chrono::seconds(2);

// Fails inside the record's lock, as a holder hit by an exception would.
struct BackendProbe {
  static void fail_inside(Backend& backend) {
    try {
      auto record = backend.record_.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
};

}  // namespace tsy::backend

namespace tsy::testing {

// A shipped layout in a temporary folder: resource dir with the seed and the script entry
// (which the stand-in runtime reads as its script), and a data dir.
struct Layout {
  TempDir root;
  std::filesystem::path resource = root / "resource";
  std::filesystem::path data = root / "data";
  std::filesystem::path seed = resource / "backend" / "profile";
  std::filesystem::path entry = resource / "backend" / "node_modules/@quorvel/tsy/lib/bin.js";
  std::filesystem::path home = data / "tsy-home";
  std::filesystem::path profile = home / "profiles" / "desktop";

  Layout();
  void script(const std::string& steps) const { write_file(entry, steps); }
  void point(RecordingShell& shell) const;
};

// The directory holding the stand-in built as "tsy-runtime".
std::filesystem::path stand_in_dir();

// Opens the main window as the shell does before the launch.
void open_main_window(RecordingShell& shell);

// Waits (generously) until `condition` holds, polling; false when it never did.
bool wait_until(const std::function<bool()>& condition);

}  // namespace tsy::testing
