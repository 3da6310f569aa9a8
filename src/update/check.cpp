#include "update/check.h"

#include <chrono>

#include "app/event_log.h"
#include "platform/clock.h"
#include "update/update.h"
#include "update/update_window.h"
#include "update/updater.h"

namespace tsy::update {
namespace {

constexpr std::chrono::seconds kStartupDelay{5};

void record(const std::string& what, const std::string& result) { log_event("update", what, result); }

// The update client's answer; a client that cannot be had counts as an error answer.
std::expected<std::optional<UpdateOffer>, std::string> ask_feed(const platform::App& app) {
  auto component = app->state<UpdateClientComponent>();
  if (!component || !component->make) return std::unexpected(std::string("the update client is not available"));
  auto client = component->make();
  if (!client) return std::unexpected(client.error());
  return (*client)->check();
}

}  // namespace

bool checked_within_last_day(std::optional<std::uint64_t> last_check_at, std::uint64_t now) {
  return last_check_at && now >= *last_check_at && now - *last_check_at <= kDailyWindowMs;
}

void check(const platform::App& app, bool manual) {
  auto updater = app->state<Updater>();
  if (!updater) return;  // setup_updater has not run: nothing to report to
  const Prefs prefs = load_prefs(updater->prefs_path);
  const std::uint64_t now = platform::now_ms();

  if (!manual && checked_within_last_day(prefs.last_check_at, now)) {
    record("check", "skipped: checked within the last day");
    return;
  }
  if (auto started = updater->transition(app, events::Check{}); !started) {
    record("check", "rejected: " + started.error());
    return;
  }
  if (manual) open_update_window(app);

  auto answer = ask_feed(app);
  if (!answer) {
    record("check", "failed: " + answer.error());
    (void)updater->transition(app, events::Failed{answer.error()});
    return;
  }
  if (!*answer) {
    record("check", "already up to date");
    updater->record_check(prefs);
    (void)updater->transition(app, events::NotFound{});
    return;
  }

  UpdateOffer& offer = **answer;
  const std::string version = offer.version;
  const std::string notes = offer.body.value_or("");
  record("check", "found " + version);
  // The skipped version as saved now, which includes a skip made while this check ran.
  const Prefs saved = updater->record_check(prefs);
  updater->put_offer(std::move(offer));
  if (!updater->transition(app, events::Found{version, notes})) return;  // dismissed meanwhile

  if (manual || saved.skipped_version != version) {
    open_update_window(app);
  } else {
    record("announce", "suppressed: " + version + " was skipped");
    (void)updater->transition(app, events::Dismiss{});
  }
}

void setup_updater(const platform::App& app) {
  std::filesystem::path prefs_path;
  if (auto dir = app->app_data_dir()) {
    prefs_path = *dir / "update.json";
  } else {
    record("init", "no data directory, prefs disabled: " + dir.error());
  }
  app->manage(std::make_shared<Updater>(std::move(prefs_path)));
  app->spawn([app] {
    app->sleep(kStartupDelay);
    check(app, false);
  });
}

}  // namespace tsy::update
