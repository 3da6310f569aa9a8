#include "update/updater.h"

#include "platform/clock.h"

namespace tsy::update {

std::expected<UpdateState, std::string> Updater::transition(const UpdateEvent& event) {
  auto applied = state_.with([&](UpdateState& current) {
    auto next = apply_event(current, event);
    if (next) current = *next;
    return next;
  });
  if (!applied) return std::unexpected(applied.error());
  if (!*applied) return std::unexpected(applied->error());
  // Outside the lock, so that a slow window never holds up a transition.
  links_.shell.post([&ui = links_.ui, state = **applied] { ui.state_changed(state); });
  return std::move(*applied);
}

UpdateState Updater::snapshot() {
  return state_.with([](UpdateState& current) { return current; }).value_or(states::Idle{});
}

void Updater::show_window() {
  links_.shell.post([this] { links_.ui.show([this] { return allow_close(); }); });
}

void Updater::close_window() {
  links_.shell.post([&ui = links_.ui] { ui.close(); });
}

bool Updater::allow_close() {
  if (phase_of(snapshot()) == UpdatePhase::Downloading) return false;
  (void)transition(events::Dismiss{});
  return true;
}

void Updater::put_offer(UpdateOffer offer) {
  std::lock_guard lock(pending_mutex_);
  pending_ = std::move(offer);
}

std::optional<UpdateOffer> Updater::take_offer() {
  std::lock_guard lock(pending_mutex_);
  return std::exchange(pending_, std::nullopt);
}

Prefs Updater::record_check(const Prefs& loaded) {
  std::lock_guard lock(prefs_mutex_);
  Prefs next = loaded;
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

}  // namespace tsy::update
