#include "update/updater.h"

#include "platform/clock.h"

namespace tsy::update {

std::expected<UpdateState, std::string> Updater::transition(const platform::App& app, const UpdateEvent& event) {
  auto applied = state.with([&](UpdateState& current) -> std::expected<UpdateState, std::string> {
    auto next = apply_event(current, event);
    if (next) current = *next;
    return next;
  });
  if (!applied) return std::unexpected(applied.error());
  if (!*applied) return std::unexpected(applied->error());
  // Outside the lock, so that a slow listener never holds up a transition.
  app->emit("update", "update:state", to_json(**applied));
  return std::move(*applied);
}

UpdateState Updater::snapshot() {
  return state.with([](UpdateState& current) { return current; }).value_or(states::Idle{});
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
  if (auto current = read_prefs(prefs_path)) next.skipped_version = current->skipped_version;
  next.last_check_at = platform::now_ms();
  save_prefs(prefs_path, next);
  return next;
}

void Updater::record_skip(const std::string& version) {
  std::lock_guard lock(prefs_mutex_);
  Prefs prefs = load_prefs(prefs_path);
  prefs.skipped_version = version;
  save_prefs(prefs_path, prefs);
}

}  // namespace tsy::update
