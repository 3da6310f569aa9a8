// The Updater: the application-wide record of the update state, the pending offer and the
// preferences path. Registered with the shell at start-up; reached by commands, tasks and
// window handlers through `app->state<Updater>()`.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell.h"
#include "update/client/update_client.h"
#include "update/guarded.h"
#include "update/prefs.h"
#include "update/update_state.h"

namespace tsy::update {

// Every member function may be called from any thread. The state lock, the pending lock and
// the prefs lock are never held together, and none is held across a window call, a network
// request or an event emission.
class Updater {
 public:
  explicit Updater(std::filesystem::path prefs_path) : prefs_path(std::move(prefs_path)) {}

  // "update.json" in the data directory; empty when there is none. Never changes.
  const std::filesystem::path prefs_path;

  // The update state behind its poisonable lock. Change it only through transition() and
  // read it through snapshot().
  Guarded<UpdateState> state{states::Idle{}};

  // Applies `event` by the transition table. On success stores the new state, then, after
  // the lock is released, emits "update:state" with its JSON form to the "update" window.
  // On refusal (or a poisoned lock) returns the refusal text and changes nothing.
  std::expected<UpdateState, std::string> transition(const platform::App& app, const UpdateEvent& event);

  // A copy of the current state; Idle when the lock is poisoned.
  UpdateState snapshot();

  // The offer found by the last check that found one; replaced by each such check, taken
  // out by the install task.
  void put_offer(UpdateOffer offer);
  std::optional<UpdateOffer> take_offer();

  // Saves the preferences after a check that reached the feed: `last_check_at` = now, the
  // skipped version as the file holds it now (so that a skip saved while the check ran
  // survives), or as `loaded` had it when the file cannot be read. Returns what was saved.
  Prefs record_check(const Prefs& loaded);

  // Loads the preferences afresh, sets the skipped version, keeps the last check time, saves.
  void record_skip(const std::string& version);

 private:
  std::mutex pending_mutex_;
  std::optional<UpdateOffer> pending_;
  // Serialises the load-modify-save sequences of record_check and record_skip.
  std::mutex prefs_mutex_;
};

}  // namespace tsy::update
