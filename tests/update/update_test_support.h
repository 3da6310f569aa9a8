// Shared pieces of the updater tests: a scripted update client, a recording UpdateUi, a gate
// that holds a task in the middle of its network call, and a rig of an Updater over a
// recording shell with a log of its own.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_capture.h"
#include "recording_shell.h"
#include "temp_dir.h"
#include "update/client/update_client.h"
#include "update/update_ui.h"
#include "update/update_window.h"
#include "update/updater.h"

namespace tsy::update {

// Fails inside the updater's state lock, poisoning it.
struct UpdaterProbe {
  static void fail_inside_state_lock(Updater& updater) {
    auto held = updater.state_.lock();
    throw std::runtime_error("holder failed");
  }
};

}  // namespace tsy::update

namespace tsy::update::testing {

using tsy::testing::LogCapture;
using tsy::testing::LogRecord;
using tsy::testing::RecordingShell;
using tsy::testing::TempDir;

// What the scripted client answers. Shared by every client the factory makes.
struct ClientScript {
  std::mutex mutex;
  // One answer per check, in order; a check with none left answers "no update".
  std::deque<std::expected<std::optional<UpdateOffer>, ClientError>> answers;
  // Runs when a client is asked for, before make_error applies.
  std::function<void()> during_make;
  // Runs inside check() before it answers (to block it or to look at the shell meanwhile).
  std::function<void()> during_check;
  std::function<void()> during_download;  // the same, inside download_and_install()
  std::optional<std::string> make_error;  // the factory fails with this
  // The download: chunks delivered in order with `total`, then `install_result`.
  std::vector<std::uint64_t> chunks;
  std::optional<std::uint64_t> total;
  std::expected<void, ClientError> install_result;
  // After its chunks the download stalls until its stop token is stopped (for at most
  // kPatience), then answers as the real client does: Cancelled, "the download was cancelled".
  bool download_stalls = false;
  // The first this many checks stall, after during_check, until their stop token is stopped
  // (for at most kPatience), then answer as the real client does: Cancelled, "the check was
  // cancelled".
  int stalling_checks = 0;
  std::vector<std::string> installed_versions;  // the offers download_and_install was given
  int checks = 0;
  int checks_running = 0, most_checks_at_once = 0;
};

UpdateClientFactory scripted_client_factory(std::shared_ptr<ClientScript> script);

// A failure the client answers with, of a kind the updater does not branch on.
std::unexpected<ClientError> failure(std::string text);

UpdateOffer offer(const std::string& version, std::optional<std::string> notes = std::nullopt);

// How long a test waits for another thread before it fails.
inline constexpr std::chrono::seconds kPatience{60};

// Holds the first thread that passes until released (or until kPatience has passed); later
// threads pass at once.
class Gate {
 public:
  void pass();
  // False when no thread came within kPatience.
  [[nodiscard]] bool wait_entered();
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false, released_ = false;
};

// Set once; waited for with a bound.
class Flag {
 public:
  void set();
  // False when the flag was not set within kPatience.
  [[nodiscard]] bool wait();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// An UpdateUi that records its calls ("show", "state {json}", "close") and plays an open
// window: a close asks the reply given to the show that opened it.
class RecordingUi : public UpdateUi {
 public:
  void show(std::function<bool()> may_close) override;
  void state_changed(const UpdateState& state) override;
  void close() override;

  // The user presses the close button: the window's reply, and the window goes when true.
  // False as well when no window is open.
  bool press_close();
  bool is_open() const;
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::function<bool()> may_close_;  // set while a window is open
};

// "Idle", "Checking", ... for test names and messages.
std::string phase_name(UpdatePhase phase);
struct PhaseName {
  std::string operator()(const ::testing::TestParamInfo<UpdatePhase>& info) const { return phase_name(info.param); }
};

// Which UpdateUi the rig's updater shows itself through.
enum class Ui { Window, Recording };

// An Updater with its preferences in a scratch folder, over a recording shell, a log of its
// own and a scripted client; it shows itself through the real update window or the
// recording UI. The test's thread plays the main loop (shell.run_until_idle()).
struct UpdaterRig {
  explicit UpdaterRig(Ui ui = Ui::Window);
  // Releases the gate and waits for the tasks started on threads, which use the updater.
  ~UpdaterRig();
  UpdaterRig(const UpdaterRig&) = delete;
  UpdaterRig& operator=(const UpdaterRig&) = delete;

  // What an updater of this rig works with; `stop_backend` runs on_stop_backend.
  UpdaterLinks links();
  std::filesystem::path prefs_path() const { return dir.path() / "update.json"; }
  // The payloads of "update:state" emitted so far (every one must go to "update").
  std::vector<std::string> emitted_states() const;
  std::string state_json() { return to_json(updater.snapshot()); }
  // The log's records from the index `start` on.
  std::vector<LogRecord> records_from(std::size_t start) const;
  // Puts the Updater in `phase` by applying the events that lead there.
  void drive_to(UpdatePhase phase);
  void answer(std::expected<std::optional<UpdateOffer>, ClientError> next);
  void write_prefs_file(const std::string& text) const;
  // Runs what is queued, then `task` as a shell task on a thread of its own; the flag is set
  // when the task has ended.
  std::shared_ptr<Flag> start_on_thread(std::function<void()> task);

  TempDir dir;
  LogCapture log;
  RecordingShell shell;
  UpdateWindow window{shell, log};
  RecordingUi ui;
  std::shared_ptr<ClientScript> script = std::make_shared<ClientScript>();
  std::function<void()> on_stop_backend;
  Gate gate;  // for the client script's hooks
  Updater updater;

 private:
  std::vector<std::shared_ptr<Flag>> started_;
};

class UpdaterFixture : public ::testing::Test, public UpdaterRig {
 protected:
  explicit UpdaterFixture(Ui ui = Ui::Window) : UpdaterRig(ui) {}
};

}  // namespace tsy::update::testing

namespace tsy::update {
inline void PrintTo(UpdatePhase phase, std::ostream* out) { *out << testing::phase_name(phase); }
}  // namespace tsy::update
