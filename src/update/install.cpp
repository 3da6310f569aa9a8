#include "update/install.h"

#include "app/event_log.h"
#include "update/update.h"
#include "update/updater.h"

namespace tsy::update {

std::optional<events::Progress> ProgressThrottle::add(std::uint64_t chunk, std::optional<std::uint64_t> total) {
  unreported_ += chunk;
  if (unreported_ < kProgressStep) return std::nullopt;
  return events::Progress{std::exchange(unreported_, 0), total};
}

void install_update(const platform::App& app) {
  auto updater = app->state<Updater>();
  if (!updater) return;  // setup_updater has not run
  if (auto started = updater->transition(app, events::Install{}); !started) {
    log_event("update", "install", "rejected: " + started.error());
    return;
  }
  auto offer = updater->take_offer();
  if (!offer) {
    (void)updater->transition(app, events::Failed{"the update offer is gone; check again"});
    return;
  }

  ProgressThrottle throttle;
  auto on_chunk = [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    if (auto progress = throttle.add(chunk, total)) (void)updater->transition(app, *progress);
  };
  auto installed = [&]() -> std::expected<void, std::string> {
    auto component = app->state<UpdateClientComponent>();
    if (!component || !component->make) return std::unexpected(std::string("the update client is not available"));
    auto client = component->make();
    if (!client) return std::unexpected(client.error());
    // A successful hand-off to the installer ends the process inside this call.
    return (*client)->download_and_install(*offer, on_chunk, [] {});
  }();

  if (installed) {
    log_event("update", "install", "bundle replaced, awaiting restart");
    (void)updater->transition(app, events::Done{});
  } else {
    log_event("update", "install", "failed: " + installed.error());
    (void)updater->transition(app, events::Failed{installed.error()});
  }
}

void restart_app(const platform::App& app) {
  log_event("update", "restart", "reaping the backend before relaunch");
  if (auto hook = app->state<BackendShutdownHook>(); hook && hook->shutdown) hook->shutdown(app);
  app->restart();
}

}  // namespace tsy::update
