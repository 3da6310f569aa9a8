/*
 * Holds the update's current state and makes it safe to use from several threads. Each event goes
 * through apply, which changes the state under its lock and, after releasing it, posts the new
 * state to the UI and requests any stop. A separate turn lets one check run at a time, and
 * prefs_mutex_ covers the load-and-save sequences on the preference and roll-out files.
 */
#include "update/updater.h"

#include "platform/clock.h"
#include "update/rollout.h"
#include "util/stoppable_wait.h"

namespace tsy::update {

std::expected<UpdateState, std::string> Updater::transition(const UpdateEvent& event) { return apply(event, nullptr); }

std::expected<std::stop_token, std::string> Updater::start_check() {
  std::stop_token token;
  // The token is taken in the same locked step as the transition. Fetched afterwards, it could
  // belong to a later check, started once this one had been dismissed.
  auto started = apply(events::Check{}, &token);
  if (!started) return std::unexpected(std::move(started.error()));
  return token;
}

std::expected<UpdateState, std::string> Updater::apply(const UpdateEvent& event, std::stop_token* check_token) {
  std::optional<std::stop_source> stopped;  // requested once the lock is released
  auto applied = state_.with([&](Current& current) {
    auto next = apply_event(current.state, event);
    if (!next) return next;
    current.state = *next;
    // A fresh source runs no callback, so it may be stopped under the lock.
    if (std::holds_alternative<events::Check>(event)) {
      // A stop source stays stopped once requested, so each check and each install gets a new one.
      current.check = std::stop_source();
      if (closing_.stop_requested()) current.check.request_stop();
      if (check_token) *check_token = current.check.get_token();
    }
    if (std::holds_alternative<events::Install>(event)) {
      current.download = std::stop_source();
      if (closing_.stop_requested()) current.download.request_stop();
    }
    // The copy shares its stop state with the original, so stopping it outside the lock reaches
    // the tokens already handed out.
    if (std::holds_alternative<events::Cancel>(event)) stopped = current.download;
    if (std::holds_alternative<events::Dismiss>(event)) stopped = current.check;
    return next;
  });
  // Two failures are told apart: the outer one means the state's lock could not be used, the inner
  // one that the table refused the event.
  if (!applied) return std::unexpected(applied.error());
  if (!*applied) return std::unexpected(applied->error());
  // Outside the lock, so that a slow window never holds up a transition.
  links_.shell.post([&ui = links_.ui, state = **applied] { ui.state_changed(state); });
  // Outside the lock as well: the client's stop callbacks run inside request_stop.
  if (stopped) stopped->request_stop();
  return std::move(*applied);
}

UpdateState Updater::snapshot() {
  return state_.with([](Current& current) { return current.state; }).value_or(states::Idle{});
}

std::stop_token Updater::download_stop_token() {
  // A poisoned lock refuses every transition, so no download starts that would need one.
  return state_.with([](Current& current) { return current.download.get_token(); }).value_or(std::stop_token());
}

std::expected<void, std::string> Updater::cancel_download() {
  auto cancelled = transition(events::Cancel{});
  if (!cancelled) return std::unexpected(cancelled.error());
  return {};
}

Updater::CheckTurn::~CheckTurn() {
  if (!updater_) return;
  std::lock_guard lock(updater_->turn_mutex_);
  updater_->turn_taken_ = false;
  updater_->turn_free_.notify_all();
}

std::optional<Updater::CheckTurn> Updater::take_check_turn(std::stop_token stop) {
  std::unique_lock lock(turn_mutex_);
  // The flag is tested and set under turn_mutex_, so two waiters can't both take the turn. A stop
  // during the wait gives no turn.
  if (!wait_or_stop(turn_free_, lock, stop, [&] { return !turn_taken_; })) return std::nullopt;
  turn_taken_ = true;
  return CheckTurn(this);
}

void Updater::stop_tasks() {
  // Has to come before the sources are copied. A check or install that swaps in a new source after
  // the copy then finds closing_ set and stops it itself; in the reverse order that source could
  // be missed.
  closing_.request_stop();
  auto sources = state_.with([](Current& current) { return std::pair(current.check, current.download); });
  if (sources) {
    sources->first.request_stop();
    sources->second.request_stop();
  }
}

void Updater::show_window() {
  // Both lambdas keep `this`, so the Updater has to outlive the posted call and the window's close
  // reply.
  links_.shell.post([this] { links_.ui.show([this] { return allow_close(); }); });
}

void Updater::close_window() {
  links_.shell.post([&ui = links_.ui] { ui.close(); });
}

bool Updater::allow_close() {
  // The install task returns to Idle once the client has stopped.
  if (cancel_download() || transition(events::Dismiss{})) return true;
  return phase_of(snapshot()) != UpdatePhase::Installing;
}

void Updater::choose(UpdateChoice choice) {
  // Refused while downloading: only a cancel stops a download, and closing the window would.
  auto dismiss_and_close = [this] {
    // The close request comes back through allow_close, where Idle accepts a second Dismiss and so
    // lets the window go.
    if (transition(events::Dismiss{})) close_window();
  };
  switch (choice) {
    case UpdateChoice::Check: links_.shell.spawn([this] { check(true); }); return;
    case UpdateChoice::Install: links_.shell.spawn([this] { install(); }); return;
    case UpdateChoice::Cancel:
      // The install task records the cancel and closes the window once the client has stopped.
      if (auto cancelled = cancel_download(); !cancelled) {
        links_.log.record("update", "cancel", "rejected: " + cancelled.error());
      }
      return;
    case UpdateChoice::Later: dismiss_and_close(); return;
    case UpdateChoice::Skip: {
      // Read before the dismiss, which moves to Idle and drops the version.
      UpdateState state = snapshot();
      if (auto* available = std::get_if<states::Available>(&state)) {
        links_.log.record("update", "skip", available->version);
        record_skip(available->version);
      }
      dismiss_and_close();
      return;
    }
    case UpdateChoice::Restart: restart(); return;
  }
}

void Updater::put_offer(UpdateOffer offer) {
  state_.lock()->offer = std::move(offer);
}

std::optional<UpdateOffer> Updater::take_offer() {
  // The exchange leaves the slot empty, so an offer is handed out once.
  return state_.with([](Current& current) { return std::exchange(current.offer, std::nullopt); })
      .value_or(std::nullopt);
}

Prefs Updater::record_check(const Prefs& loaded) {
  std::lock_guard lock(prefs_mutex_);
  Prefs next = loaded;
  // A skip may have been saved since `loaded` was read, so the file's value wins: if the user
  // skips 1.4.0 during the check, it survives this save. When the file can't be read, the value in
  // `loaded` stays.
  if (auto current = read_prefs(prefs_path())) next.skipped_version = current->skipped_version;
  next.last_check_at = platform::now_ms();
  save_prefs(links_.log, prefs_path(), next);
  return next;
}

void Updater::record_skip(const std::string& version) {
  std::lock_guard lock(prefs_mutex_);
  Prefs prefs = load_prefs(links_.log, prefs_path());
  prefs.skipped_version = version;
  save_prefs(links_.log, prefs_path(), prefs);
}

int Updater::rollout_number() {
  // Held over draw and save, so a second first-time caller reads the saved number instead of
  // drawing its own.
  std::lock_guard lock(prefs_mutex_);
  return load_rollout_number(links_.log, rollout_path(prefs_path()));
}

}  // namespace tsy::update
