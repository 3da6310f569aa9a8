#include "update/check.h"

#include <chrono>

#include "platform/clock.h"
#include "update/rollout.h"
#include "update/updater.h"

namespace tsy::update {
namespace {

constexpr std::chrono::seconds kStartupDelay{5};

// The update client's answer; a client that cannot be had counts as an error answer.
std::expected<std::optional<UpdateOffer>, ClientError> ask_feed(const UpdateClientFactory& make_client,
                                                                std::stop_token stop) {
  auto client = make_client();
  if (!client) return std::unexpected(ClientError{ClientErrorKind::Feed, client.error()});
  return (*client)->check(stop);
}

}  // namespace

bool checked_within_last_day(std::optional<std::uint64_t> last_check_at, std::uint64_t now) {
  return last_check_at && now >= *last_check_at && now - *last_check_at <= kDailyWindowMs;
}

RolloutAnswer rollout_answer(std::optional<int> share, bool manual, const std::function<int()>& number) {
  if (!share || *share >= 100) return RolloutAnswer::Offer;
  if (*share <= 0) return RolloutAnswer::Stop;
  if (manual) return RolloutAnswer::Offer;
  return within_rollout(number(), *share) ? RolloutAnswer::Offer : RolloutAnswer::HoldBack;
}

void Updater::check(bool manual) {
  auto record = [&](const std::string& what, const std::string& result) {
    links_.log.record("update", what, result);
  };
  const Prefs prefs = load_prefs(links_.log, prefs_path());
  const std::uint64_t now = platform::now_ms();

  if (!manual && checked_within_last_day(prefs.last_check_at, now)) {
    record("check", "skipped: checked within the last day");
    return;
  }
  const auto stop = start_check();
  if (!stop) {
    record("check", "rejected: " + stop.error());
    // The user asked: show what is running rather than nothing.
    if (manual) show_window();
    return;
  }
  if (manual) show_window();

  // A check dismissed just before may still be ending: its request goes first.
  const auto turn = take_check_turn(*stop);
  auto answer = turn ? ask_feed(links_.make_client, *stop) : std::unexpected(check_cancelled());
  if (!answer) {
    record("check", "failed: " + answer.error().text);
    // A stopped check was dismissed (or the program ends): the state is no longer its own.
    if (answer.error().kind != ClientErrorKind::Cancelled) (void)transition(events::Failed{answer.error().text});
    return;
  }
  // A release held back from this installation is no newer version to it.
  std::optional<std::string> held;
  if (*answer) {
    const std::string share = std::to_string((*answer)->rollout.value_or(100)) + "%";
    const std::string offered = (*answer)->version.to_string() + " is offered to " + share + " of installations";
    switch (rollout_answer((*answer)->rollout, manual, [this] { return rollout_number(); })) {
      case RolloutAnswer::Offer: break;
      case RolloutAnswer::HoldBack: held = "held back: " + offered; break;
      case RolloutAnswer::Stop: held = "stopped: " + offered; break;
    }
  }
  if (!*answer || held) {
    record("check", held.value_or("already up to date"));
    record_check(prefs);
    (void)transition(events::NotFound{});
    return;
  }

  UpdateOffer& offer = **answer;
  const std::string version = offer.version.to_string();
  const std::string notes = offer.notes.value_or("");
  record("check", "found " + version);
  // The skipped version as saved now, which includes a skip made while this check ran.
  const Prefs saved = record_check(prefs);
  put_offer(std::move(offer));
  if (!transition(events::Found{version, notes})) return;  // dismissed meanwhile

  if (manual || saved.skipped_version != version) {
    show_window();
  } else {
    record("announce", "suppressed: " + version + " was skipped");
    (void)transition(events::Dismiss{});
  }
}

void Updater::start() {
  if (auto error = prefs_path_error()) {
    links_.log.record("update", "init", "no data directory, prefs disabled: " + *error);
  }
  links_.shell.spawn_after(kStartupDelay, [this] { check(false); });
}

}  // namespace tsy::update
