/*
 * These test doubles let updater tests decide what the network, the user and other threads do.
 * Tests write into a mutex-guarded ClientScript, and the clients built by the factory read it back
 * at each call, so a script can change while an updater uses it. The script's hooks run with no
 * lock held, which lets them block on a Gate or use the script themselves. UpdaterRig ties the
 * pieces together and has to outlast the tasks it starts on threads.
 */
#include "update_test_support.h"

#include <algorithm>
#include <cstdlib>

#include "util/stoppable_wait.h"

namespace tsy::update::testing {
namespace {

// Waits until `stop` is requested, or kPatience has passed.
void stall_until(std::stop_token stop) {
  // Both objects are local and nobody notifies them, so just the stop token or the deadline can
  // end the wait. The caller looks at the token afterwards to tell the two apart.
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  wait_or_stop(never, lock, stop, [&] { return std::chrono::steady_clock::now() >= deadline; });
}

class ScriptedClient : public UpdateClient {
 public:
  explicit ScriptedClient(std::shared_ptr<ClientScript> script) : script_(std::move(script)) {}

  std::expected<std::optional<UpdateOffer>, ClientError> check(std::stop_token stop) override {
    std::function<void()> during;
    bool stalls = false;
    {
      std::lock_guard lock(script_->mutex);
      // The count is compared before it is raised: with stalling_checks at 2, the checks that find
      // 0 and 1 stall, and the third, finding 2, answers at once.
      stalls = script_->checks < script_->stalling_checks;
      ++script_->checks;
      script_->most_checks_at_once = std::max(script_->most_checks_at_once, ++script_->checks_running);
      during = script_->during_check;
    }
    // Lowers checks_running on every way out, an exception from the hook included. The lock taken
    // for the answer is declared later and so is released first; otherwise this destructor would
    // lock a mutex its own thread holds.
    struct Leaving {
      ClientScript& script;
      ~Leaving() {
        std::lock_guard lock(script.mutex);
        --script.checks_running;
      }
    } leaving{*script_};
    if (during) during();
    if (stalls) {
      stall_until(stop);
      if (stop.stop_requested()) return std::unexpected(check_cancelled());
    }
    // The answer is taken only after the stall, so a cancelled check leaves the queue as it was
    // for the next one.
    std::lock_guard lock(script_->mutex);
    if (script_->answers.empty()) return std::nullopt;
    auto answer = std::move(script_->answers.front());
    script_->answers.pop_front();
    return answer;
  }

  std::expected<void, ClientError> download_and_install(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                                                        const StepCallback& on_step,
                                                        std::stop_token stop) override {
    std::function<void()> during;
    {
      std::lock_guard lock(script_->mutex);
      during = script_->during_download;
    }
    if (during) during();
    std::vector<std::uint64_t> chunks;
    std::optional<std::uint64_t> total;
    bool stalls = false;
    {
      std::lock_guard lock(script_->mutex);
      // Recorded before any chunk is delivered, so a download that is cancelled or fails later is
      // listed too.
      script_->installed_versions.push_back(offer.version.to_string());
      chunks = script_->chunks;
      total = script_->total;
      stalls = script_->download_stalls;
    }
    for (auto chunk : chunks) on_chunk(chunk, total);
    if (stalls) {
      stall_until(stop);
      if (stop.stop_requested()) return std::unexpected(install_cancelled());
    }
    // A plain installer: verified, then handed over, each step only when it may start.
    for (InstallStep step : {InstallStep::Verifying, InstallStep::Installing}) {
      // The stop token is looked at first, so on_step isn't called once a stop was requested. A
      // refusal by on_step gives the same cancelled answer, and install_result is returned only
      // when both steps were let through.
      if (stop.stop_requested() || !on_step(step)) return std::unexpected(install_cancelled());
    }
    std::lock_guard lock(script_->mutex);
    return script_->install_result;
  }

 private:
  std::shared_ptr<ClientScript> script_;
};

}  // namespace

UpdateClientFactory scripted_client_factory(std::shared_ptr<ClientScript> script) {
  return [script]() -> std::expected<std::unique_ptr<UpdateClient>, std::string> {
    std::function<void()> during;
    {
      std::lock_guard lock(script->mutex);
      during = script->during_make;
    }
    if (during) during();
    std::lock_guard lock(script->mutex);
    // make_error is copied, not used up: each request fails until a test clears it.
    if (script->make_error) return std::unexpected(*script->make_error);
    return std::make_unique<ScriptedClient>(script);
  };
}

std::unexpected<ClientError> failure(std::string text) {
  return std::unexpected(ClientError{ClientErrorKind::Transfer, std::move(text)});
}

UpdateOffer offer(const std::string& version, std::optional<std::string> notes) {
  UpdateOffer result;
  result.version = Version::parse(version).value();
  result.notes = std::move(notes);
  result.download_url = "https://127.0.0.1/package-" + version + ".zip";
  return result;
}

// entered_ stays true for good, so the gate holds one thread in its life. If release() came first,
// the wait's predicate is already true and that thread goes straight through. Waiting gives up the
// mutex, which lets wait_entered() and release() in.
void Gate::pass() {
  std::unique_lock lock(mutex_);
  if (entered_) return;
  entered_ = true;
  changed_.notify_all();
  changed_.wait_for(lock, kPatience, [&] { return released_; });
}

bool Gate::wait_entered() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] { return entered_; });
}

void Gate::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

void Flag::set() {
  std::lock_guard lock(mutex_);
  set_ = true;
  changed_.notify_all();
}

bool Flag::wait() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] { return set_; });
}

void RecordingUi::show(std::function<bool()> may_close) {
  std::lock_guard lock(mutex_);
  calls_.push_back("show");
  // While a reply is stored, a further show is recorded but its own reply is dropped.
  if (!may_close_) may_close_ = std::move(may_close);
}

void RecordingUi::state_changed(const UpdateState& state) {
  std::lock_guard lock(mutex_);
  calls_.push_back("state " + to_json(state));
}

void RecordingUi::close() {
  {
    // This scope ends before press_close(), which locks the same non-recursive mutex. A reply of
    // false leaves the window open although "close" is recorded.
    std::lock_guard lock(mutex_);
    calls_.push_back("close");
  }
  press_close();
}

bool RecordingUi::press_close() {
  std::function<bool()> may_close;
  {
    std::lock_guard lock(mutex_);
    may_close = may_close_;
  }
  // The reply runs without the lock: it changes the updater's state, which posts to the UI.
  if (!may_close || !may_close()) return false;
  std::lock_guard lock(mutex_);
  may_close_ = nullptr;
  return true;
}

bool RecordingUi::is_open() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(may_close_);
}

std::vector<std::string> RecordingUi::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::string phase_name(UpdatePhase phase) {
  // Indexed by the enum's numeric value without a range check, so the order has to match that of
  // UpdatePhase: value 3 gives "Available".
  const char* names[] = {"Idle",      "Checking",  "UpToDate",   "Available",  "Downloading", "Verifying",
                         "Unpacking", "Installing", "Cancelling", "Installed", "Failed"};
  return names[static_cast<int>(phase)];
}

// The updater is declared after the parts it refers to, so they are built before it and destroyed
// after it. stop_backend looks up on_stop_backend when it is called, so a test can set it after
// construction.
UpdaterRig::UpdaterRig(Ui ui_kind)
    : updater(prefs_path(), {.shell = shell,
                             .log = log,
                             .ui = ui_kind == Ui::Window ? static_cast<UpdateUi&>(window) : ui,
                             .make_client = scripted_client_factory(script),
                             .stop_backend = [this] {
                               if (on_stop_backend) on_stop_backend();
                             }}) {}

UpdaterRig::~UpdaterRig() {
  // The gate opens first, since a task held there couldn't end until kPatience ran out.
  gate.release();
  for (const auto& finished : started_) {
    if (!finished->wait()) std::abort();  // the task would outlive the updater it uses
  }
}

UpdaterLinks UpdaterRig::links() {
  return {.shell = shell,
          .log = log,
          .ui = window,
          .make_client = scripted_client_factory(script),
          .stop_backend = [this] {
            if (on_stop_backend) on_stop_backend();
          }};
}

std::vector<std::string> UpdaterRig::emitted_states() const {
  std::vector<std::string> payloads;
  for (const auto& emitted : shell.emitted()) {
    EXPECT_EQ(emitted.label, "update");
    EXPECT_EQ(emitted.event, "update:state");
    payloads.push_back(emitted.json);
  }
  return payloads;
}

std::vector<LogRecord> UpdaterRig::records_from(std::size_t start) const {
  auto all = log.records();
  // Guards the iterator arithmetic below: with 5 records, a start of 3 gives the last two, and a
  // start of 5 or more gives none.
  if (start >= all.size()) return {};
  return {all.begin() + static_cast<std::ptrdiff_t>(start), all.end()};
}

void UpdaterRig::drive_to(UpdatePhase phase) {
  auto apply = [&](const UpdateEvent& event) { ASSERT_TRUE(updater.transition(event).has_value()); };
  if (phase == UpdatePhase::Idle) return;
  apply(events::Check{});
  switch (phase) {
    case UpdatePhase::Checking: return;
    case UpdatePhase::UpToDate: return apply(events::NotFound{});
    case UpdatePhase::Failed: return apply(events::Failed{"boom"});
    default: break;
  }
  // From here the phases lie on one path, and each stops it at its own point: Verifying takes
  // Check, Found, Install, Verify. Cancelling branches off after Install, and Installed is what
  // remains at the end.
  apply(events::Found{"2.0.0", "notes"});
  if (phase == UpdatePhase::Available) return;
  apply(events::Install{});
  if (phase == UpdatePhase::Downloading) return;
  if (phase == UpdatePhase::Cancelling) return apply(events::Cancel{});
  apply(events::Verify{});
  if (phase == UpdatePhase::Verifying) return;
  apply(events::Unpack{});
  if (phase == UpdatePhase::Unpacking) return;
  apply(events::HandOver{});
  if (phase == UpdatePhase::Installing) return;
  apply(events::Done{});
}

void UpdaterRig::answer(std::expected<std::optional<UpdateOffer>, ClientError> next) {
  std::lock_guard lock(script->mutex);
  script->answers.push_back(std::move(next));
}

void UpdaterRig::write_prefs_file(const std::string& text) const { tsy::testing::write_file(prefs_path(), text); }

std::shared_ptr<Flag> UpdaterRig::start_on_thread(std::function<void()> task) {
  // Queued main-loop work must not run on the task's thread.
  shell.run_until_idle();
  // The flag is shared with the task, so it lasts for whichever side finishes later. It is listed
  // in started_ before the task exists, so the destructor can't miss it. A task that throws never
  // sets it.
  auto finished = std::make_shared<Flag>();
  started_.push_back(finished);
  shell.spawn([task = std::move(task), finished] {
    task();
    finished->set();
  });
  shell.start_tasks_on_threads();
  return finished;
}

}  // namespace tsy::update::testing
