#include "update/check.h"

#include <chrono>

#include "platform/clock.h"
#include "update/update.h"

namespace tsy::update {
namespace {

constexpr std::chrono::seconds kStartupDelay{5};

// The update client's answer; a client that cannot be had counts as an error answer.
std::expected<std::optional<UpdateOffer>, ClientError> ask_feed(const Updater& updater) {
  auto client = updater.make_client()();
  if (!client) return std::unexpected(ClientError{ClientErrorKind::Feed, client.error()});
  return (*client)->check(updater.check_stop_token());
}

}  // namespace

bool checked_within_last_day(std::optional<std::uint64_t> last_check_at, std::uint64_t now) {
  return last_check_at && now >= *last_check_at && now - *last_check_at <= kDailyWindowMs;
}

void check(Updater& updater, bool manual) {
  auto record = [&](const std::string& what, const std::string& result) {
    updater.log().record("update", what, result);
  };
  const Prefs prefs = load_prefs(updater.log(), updater.prefs_path());
  const std::uint64_t now = platform::now_ms();

  if (!manual && checked_within_last_day(prefs.last_check_at, now)) {
    record("check", "skipped: checked within the last day");
    return;
  }
  if (auto started = updater.transition(events::Check{}); !started) {
    record("check", "rejected: " + started.error());
    // The user asked: show what is running rather than nothing.
    if (manual) updater.show_window();
    return;
  }
  if (manual) updater.show_window();

  auto answer = ask_feed(updater);
  if (!answer) {
    record("check", "failed: " + answer.error().text);
    (void)updater.transition(events::Failed{answer.error().text});
    return;
  }
  if (!*answer) {
    record("check", "already up to date");
    updater.record_check(prefs);
    (void)updater.transition(events::NotFound{});
    return;
  }

  UpdateOffer& offer = **answer;
  const std::string version = offer.version;
  const std::string notes = offer.body.value_or("");
  record("check", "found " + version);
  // The skipped version as saved now, which includes a skip made while this check ran.
  const Prefs saved = updater.record_check(prefs);
  updater.put_offer(std::move(offer));
  if (!updater.transition(events::Found{version, notes})) return;  // dismissed meanwhile

  if (manual || saved.skipped_version != version) {
    updater.show_window();
  } else {
    record("announce", "suppressed: " + version + " was skipped");
    (void)updater.transition(events::Dismiss{});
  }
}

void start_updater(Updater& updater) {
  if (auto error = updater.prefs_path_error()) {
    updater.log().record("update", "init", "no data directory, prefs disabled: " + *error);
  }
  updater.shell().spawn_after(kStartupDelay, [&updater] { check(updater, false); });
}

}  // namespace tsy::update
