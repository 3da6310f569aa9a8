/*
 * Runs an install from the accepted offer to its final state, and clears hand-off folders of
 * earlier runs. The install moves through the state table: each step asks for a transition, and a
 * refused one stops the work. Download, verification and hand-over happen inside the client, which
 * calls back on this thread. Its result then picks the closing transition: done, stopped or
 * failed.
 */
#include "update/install.h"

#include "app/lifecycle.h"

#include "platform/owned_dir.h"
#include "update/updater.h"
#include "util/semver.h"

namespace tsy::update {

std::optional<events::Progress> ProgressThrottle::add(std::uint64_t chunk, std::optional<std::uint64_t> total) {
  unreported_ += chunk;
  if (unreported_ < kProgressStep) return std::nullopt;
  // Reports the whole sum and starts again from zero, carrying nothing over. With two chunks of
  // 300,000 bytes, the first is held back and the second yields one event of 600,000.
  return events::Progress{std::exchange(unreported_, 0), total};
}

void Updater::install() {
  if (auto started = transition(events::Install{}); !started) {
    links_.log.record("update", "install", "rejected: " + started.error());
    return;
  }
  auto offer = take_offer();
  if (!offer) {
    (void)transition(events::Failed{"the update offer is gone; check again"});
    return;
  }

  // Taken right after Install: until this task leaves Downloading, no other download starts.
  const std::stop_token stop = download_stop_token();

  ProgressThrottle throttle;
  // A refused progress event is ignored here; a download is stopped through the stop token, not by
  // this callback.
  auto on_chunk = [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    if (auto progress = throttle.add(chunk, total)) (void)transition(*progress);
  };
  // A step the table refuses (a cancel was accepted first) stops the install there.
  auto on_step = [&](InstallStep step) {
    switch (step) {
      case InstallStep::Verifying: return transition(events::Verify{}).has_value();
      case InstallStep::Unpacking: return transition(events::Unpack{}).has_value();
      case InstallStep::Installing: return transition(events::HandOver{}).has_value();
    }
    return false;
  };
  // Running this as one expression gives a client that could not be built and a failed install the
  // same error type, so the branches below handle both. The first is filed as a feed error and
  // ends in Failed.
  auto installed = [&]() -> std::expected<void, ClientError> {
    auto client = links_.make_client();
    if (!client) return std::unexpected(ClientError{ClientErrorKind::Feed, client.error()});
    // A successful hand-off to the installer ends the process inside this call.
    return (*client)->download_and_install(*offer, on_chunk, on_step, stop);
  }();

  if (installed) {
    links_.log.record("update", "install", "bundle replaced, awaiting restart");
    (void)transition(events::Done{});
  } else if (installed.error().kind == ClientErrorKind::Cancelled) {
    links_.log.record("update", "install", "cancelled");
    (void)transition(events::Stopped{});
    close_window();
  } else {
    links_.log.record("update", "install", "failed: " + installed.error().text);
    (void)transition(events::Failed{installed.error().text});
  }
}

void remove_abandoned_downloads(EventLog& log, const std::string& product_name) {
  const auto removed = platform::remove_abandoned_temp_dirs(
      [&](std::string_view name) { return is_hand_off_folder_name(product_name, name); });
  for (const auto& name : removed) log.record("update", "cleanup", "removed " + name);
}

void remove_finished_hand_offs(EventLog& log, const std::string& product_name, const std::string& running_version) {
  // Without a readable running version nothing can be called older, so every folder stays.
  const auto running = Version::parse(running_version);
  if (!running) return;
  const auto removed = platform::remove_given_away_temp_dirs([&](std::string_view name) {
    // This test must come first: hand_off_folder_version subtracts fixed lengths from the name's
    // size, which would wrap around on a shorter name. With 2.1.0 running,
    // "Tessaly-2.0.0-updater-a1B2c3" is removed, while a 2.1.0 folder or one whose version does
    // not parse is kept.
    if (!is_hand_off_folder_name(product_name, name)) return false;
    const auto version = Version::parse(hand_off_folder_version(product_name, name));
    return version && *version < *running;
  });
  for (const auto& name : removed) log.record("update", "cleanup", "removed " + name);
}

void Updater::record_rollback(const std::string& failed_version, const std::string& restored_version,
                              const std::string& reason) {
  links_.log.record("update", "rollback",
                       failed_version + " " + reason + "; back on " + restored_version + ", " + failed_version +
                           " is skipped");
  record_skip(failed_version);
}

void Updater::restart() {
  links_.log.record("update", "restart", "reaping the backend before relaunch");
  app::restart_program(links_.shell, links_.stop_backend);
}

}  // namespace tsy::update
