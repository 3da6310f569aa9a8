// The Updater: the update state, the pending offer and the preferences path, and the update
// flows over them: the start-up check, checks, the install, the user's choices and the
// restart. One per program, built by main and passed by reference.
#pragma once

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "app/event_log.h"
#include "platform/shell.h"
#include "update/client/update_client.h"
#include "update/prefs.h"
#include "update/update_state.h"
#include "update/update_ui.h"
#include "util/guarded.h"

namespace tsy::update {

// What the updater works with besides its own record. Everything referenced outlives the
// updater's tasks (the program never destroys it).
struct UpdaterLinks {
  platform::Shell& shell;
  EventLog& log;
  UpdateUi& ui;
  UpdateClientFactory make_client;
  // The restart stops the backend before relaunching; returns once it has stopped.
  std::function<void()> stop_backend;
};

// Every member function may be called from any thread. The state lock and the prefs lock are
// never held together, and neither is held across a window call, a network request, a call
// of the UI or a stop request.
//
// An install runs Downloading → Verifying → (Unpacking →) Installing; each step is a
// transition, so a Cancel (accepted up to Installing) and the hand-off are decided under the
// one lock: once either is accepted, the other is refused.
class Updater {
 public:
  // `prefs_path`: "update.json" in the data directory, or why there is none (then the
  // preferences are disabled; start_updater records it).
  Updater(std::expected<std::filesystem::path, std::string> prefs_path, UpdaterLinks links)
      : prefs_path_(std::move(prefs_path)), links_(std::move(links)) {}

  // Start-up, on the main thread after the menu is installed: records "init" when there is no
  // data directory and starts the task that waits 5 seconds and runs check(false).
  void start();
  // One check against the release feed; `manual` for checks the user asked for. Blocks on the
  // network, so run it as a task of its own (check.cpp).
  void check(bool manual);
  // The install task: download, verify, hand over to the installer. Blocks on the network,
  // so run it as a task of its own (install.cpp).
  void install();
  // Acts on what the user chose in the update window: Check and Install start their tasks;
  // Cancel stops the install; Later closes the window; Skip records the offered version as
  // skipped, then closes; Restart hides the windows and leaves the relaunch to a task. Any
  // thread; returns without waiting on the network.
  void choose(UpdateChoice choice);
  // After a new version failed its first start and the watcher went back to this one:
  // records the rollback and skips the failed version, so it is not announced again.
  // `reason` says how the failed version failed.
  void record_rollback(const std::string& failed_version, const std::string& restored_version,
                       const std::string& reason);

  // "update.json", or empty when there is no data directory. Never changes.
  std::filesystem::path prefs_path() const { return prefs_path_.value_or(std::filesystem::path()); }
  // Why there is no preferences path; nullopt when there is one.
  std::optional<std::string> prefs_path_error() const {
    return prefs_path_ ? std::nullopt : std::optional(prefs_path_.error());
  }

  // Applies `event` by the transition table. On success stores the new state, then, after
  // the lock is released, hands it to the UI. On refusal (or a poisoned lock) returns the
  // refusal text and changes nothing. An accepted Check or Install gives the check or the
  // download a stop source of its own (already stopped once stop_tasks has run); an
  // accepted Cancel then stops the download's source, an accepted Dismiss the check's (the
  // user closed the window: nobody waits for the answer), after the lock is released.
  std::expected<UpdateState, std::string> transition(const UpdateEvent& event);

  // Applies Check as transition does; the token the accepted check passes to the client,
  // taken under the same lock, so that it is never a later check's.
  std::expected<std::stop_token, std::string> start_check();

  // A copy of the current state; Idle when the lock is poisoned.
  UpdateState snapshot();

  // The token of the download the last accepted Install started; the install task takes it
  // right after its Install, while no other task can start a download.
  std::stop_token download_stop_token();

  // Checks talk to the feed one at a time: a check dismissed while it waits for the feed is
  // stopped, but may still be ending when the next one starts. Holding a turn, a check runs
  // from its request to its last step; the next waits for it.
  class CheckTurn {
   public:
    CheckTurn(CheckTurn&& other) noexcept : updater_(std::exchange(other.updater_, nullptr)) {}
    CheckTurn(const CheckTurn&) = delete;
    ~CheckTurn();

   private:
    friend class Updater;
    explicit CheckTurn(Updater* updater) : updater_(updater) {}
    Updater* updater_;
  };
  // Waits until no other check holds the turn, then holds it; nullopt when `stop` was
  // requested first (the check was dismissed or the program ends while it waited). The
  // check it waits for was stopped or runs within the client's bounds.
  std::optional<CheckTurn> take_check_turn(std::stop_token stop);

  // Asks the running install to stop: applies Cancel (Cancelling, where no later step is
  // accepted) and stops its download; its install task applies Stopped once the client has
  // stopped. Refused with the table's text (and nothing stopped) unless the state accepts
  // Cancel (Downloading, Verifying, Unpacking).
  std::expected<void, std::string> cancel_download();
  // Stops the running check and download, and every later one, for good: the program is
  // ending, and nothing should wait on the network for it.
  void stop_tasks();

  // Opens or focuses the update window, whose close requests ask allow_close().
  void show_window();
  // Asks the update window to close as its close button does.
  void close_window();
  // The reply to a close request. While the install can still stop, the close cancels it;
  // while the hand-off runs (Installing) the window stays, to show how it ends; otherwise
  // it applies Dismiss. Lets the window close in every other case.
  bool allow_close();

  // The offer found by the last check that found one, held with the state under its lock;
  // replaced by each such check, taken out by the install task.
  void put_offer(UpdateOffer offer);
  std::optional<UpdateOffer> take_offer();

  // Saves the preferences after a check that reached the feed: `last_check_at` = now, the
  // skipped version as the file holds it now (so that a skip saved while the check ran
  // survives), or as `loaded` had it when the file cannot be read. Returns what was saved.
  Prefs record_check(const Prefs& loaded);

  // Loads the preferences afresh, sets the skipped version, keeps the last check time, saves.
  void record_skip(const std::string& version);

  // The installation's roll-out number from "rollout.json" beside "update.json", drawn and
  // saved when the file is missing or damaged (rollout.h).
  int rollout_number();

 private:
  friend struct UpdaterProbe;  // lets tests fail inside the state lock

  const std::expected<std::filesystem::path, std::string> prefs_path_;
  const UpdaterLinks links_;
  // Records the restart, hides the windows and returns; a background task then stops the
  // backend and asks the shell to relaunch.
  void restart();
  void stop_backend() const {
    if (links_.stop_backend) links_.stop_backend();
  }
  // Applies `event`; for an accepted Check, `check_token` (when given) receives its token.
  std::expected<UpdateState, std::string> apply(const UpdateEvent& event, std::stop_token* check_token);

  // The state with the stop sources of the check and the download it runs, changed together,
  // and the release found.
  struct Current {
    UpdateState state = states::Idle{};
    std::stop_source check;
    std::stop_source download;
    std::optional<UpdateOffer> offer;
  };
  Guarded<Current> state_;
  std::stop_source closing_;  // requested by stop_tasks, never replaced
  std::mutex turn_mutex_;
  std::condition_variable turn_free_;
  bool turn_taken_ = false;  // guarded by turn_mutex_
  // Serialises the load-modify-save sequences of record_check and record_skip, and the
  // roll-out number's draw and save.
  std::mutex prefs_mutex_;
};

}  // namespace tsy::update
