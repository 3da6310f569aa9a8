// Shared pieces of the updater tests: a temporary folder, a tap on the event log, a scripted
// update client and a fixture with a recording shell and a registered Updater.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "log_capture.h"
#include "recording_shell.h"
#include "temp_dir.h"
#include "update/client/update_client.h"
#include "update/updater.h"

namespace tsy::update::testing {

using tsy::testing::LogRecord;
using tsy::testing::TempDir;

// The updater's own event-log records written since the tap was made.
class LogTap : public tsy::testing::LogCapture {
 public:
  std::vector<LogRecord> records() const { return LogCapture::records("update"); }
  static std::vector<LogRecord> parse(const std::string& lines);
};

// What the scripted client answers. Shared by every client the component makes.
struct ClientScript {
  std::mutex mutex;
  // One answer per check, in order; a check with none left answers "no update".
  std::deque<std::expected<std::optional<UpdateOffer>, std::string>> answers;
  // Runs inside check() before it answers (to block it or to look at the shell meanwhile).
  std::function<void()> during_check;
  std::function<void()> during_download;  // the same, inside download_and_install()
  std::optional<std::string> make_error;  // the component's make() fails with this
  // The download: chunks delivered in order with `total`, then `install_result`.
  std::vector<std::uint64_t> chunks;
  std::optional<std::uint64_t> total;
  std::expected<void, std::string> install_result;
  std::vector<std::string> installed_versions;  // the offers download_and_install was given
  int checks = 0;
};

// Holds the first thread that passes until released; later threads pass at once.
class Gate {
 public:
  void pass();
  void wait_entered();
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false, released_ = false;
};

void register_scripted_client(const platform::App& app, const std::shared_ptr<ClientScript>& script);

UpdateOffer offer(const std::string& version, std::optional<std::string> notes = std::nullopt);

// A recording shell with a data folder, a registered Updater and a scripted client.
// "Idle", "Checking", ... for test names and messages.
std::string phase_name(UpdatePhase phase);
struct PhaseName {
  std::string operator()(const ::testing::TestParamInfo<UpdatePhase>& info) const { return phase_name(info.param); }
};

class UpdaterFixture : public ::testing::Test {
 protected:
  UpdaterFixture();

  std::filesystem::path prefs_path() const { return dir.path() / "update.json"; }
  // The payloads of "update:state" emitted so far (every one must go to "update").
  std::vector<std::string> emitted_states() const;
  std::string state_json() { return to_json(updater->snapshot()); }
  // Puts the Updater in `state` by applying the events that lead there.
  void drive_to(UpdatePhase phase);
  void write_prefs_file(const std::string& text) const;

  TempDir dir;
  std::shared_ptr<tsy::testing::RecordingShell> shell;
  platform::App app;
  std::shared_ptr<Updater> updater;
  std::shared_ptr<ClientScript> script = std::make_shared<ClientScript>();
  LogTap log;
};

}  // namespace tsy::update::testing

namespace tsy::update {
inline void PrintTo(UpdatePhase phase, std::ostream* out) { *out << testing::phase_name(phase); }
}  // namespace tsy::update
