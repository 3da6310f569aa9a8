// The real update client, built from the fixed configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "app/config.h"
#include "update/client/package_installer.h"
#include "update/client/release_feed.h"
#include "update/client/update_client.h"

namespace tsy::update {

// This build's platform values: "linux", the configured architecture and bundle type.
PlatformValues this_platform(const Config& config);

// Bounds on every wait for a server. connect: TCP and TLS set-up; head: the whole response
// head; stall: no body byte for this long ends a transfer; feed_total: the whole request to
// one feed endpoint; floor: a body slower than floor_rate bytes/s over a floor_window ends.
// Downloads have no total bound (a large package on a slow line takes long), only the head
// bound, the stall rule and the floor.
struct TransferBounds {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds head{30'000};
  std::chrono::milliseconds stall{30'000};
  std::chrono::milliseconds feed_total{60'000};
  std::uint64_t floor_rate = 1024;
  std::chrono::milliseconds floor_window{60'000};
};

// The client that talks to the release feed, built for one check or one install.
class FeedClient final : public UpdateClient {
 public:
  FeedClient(const Config& config, Version current_version, const PlatformValues& platform,
             std::unique_ptr<PackageInstaller> installer, const TransferBounds& bounds);

  std::expected<std::optional<UpdateOffer>, ClientError> check(std::stop_token stop) override;
  // Downloads into the hand-off folder while hashing, verifies the signature and that it
  // names the offered version and platform, as this client's configuration says, and hands
  // the verified package to this client's installer. The folder is removed after any
  // failure or stop. No thread or connection outlives the call.
  std::expected<void, ClientError> download_and_install(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                                                        const StepCallback& on_step,
                                                        std::stop_token stop) override;

 private:
  // The configured transport settings with the bounds; `total`: the bound on a whole request.
  HttpSettings http_settings(std::optional<std::chrono::milliseconds> total) const;

  const Config config_;
  const Version current_version_;
  const PlatformValues platform_;
  const std::unique_ptr<PackageInstaller> installer_;
  const TransferBounds bounds_;
};

// Builds a client for one check or one install, which hands what it downloads to `installer`.
// Fails with "Updater does not have any endpoints set." or the version parser's message
// for an unusable configured version.
std::expected<std::unique_ptr<FeedClient>, std::string> make_update_client(const Config& config,
                                                                          const PlatformValues& platform,
                                                                          std::unique_ptr<PackageInstaller> installer,
                                                                          const TransferBounds& bounds = {});

}  // namespace tsy::update
