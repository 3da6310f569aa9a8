/*
 * Ties the feed check, the download, the signature check and the installer together into the
 * update client's two operations. check() turns a release from the feed into an offer.
 * download_and_install() takes such an offer, downloads into a private folder, verifies the
 * package and what its signature is bound to, and only then calls the installer. Both take their
 * transport settings from the same configuration and bounds, and report a failure as a ClientError
 * whose kind tells callers what sort it was.
 */
#include "update/client/client.h"

#include <cerrno>
#include <system_error>

#include "platform/files.h"
#include "update/client/download.h"
#include "update/client/signature.h"
#include "util/system_message.h"

namespace tsy::update {
namespace {

// What is neither a stop nor a failed transfer counts as a fault of the feed, and so would a kind
// added to FeedErrorKind later.
ClientErrorKind client_kind(FeedErrorKind kind) {
  switch (kind) {
    case FeedErrorKind::Cancelled: return ClientErrorKind::Cancelled;
    case FeedErrorKind::Transfer: return ClientErrorKind::Transfer;
    default: return ClientErrorKind::Feed;
  }
}


}  // namespace

FeedClient::FeedClient(const Config& config, Version current_version, const PlatformValues& platform,
                       std::unique_ptr<PackageInstaller> installer, const TransferBounds& bounds)
    : config_(config),
      current_version_(std::move(current_version)),
      platform_(platform),
      installer_(std::move(installer)),
      bounds_(bounds) {}

std::expected<std::optional<UpdateOffer>, ClientError> FeedClient::check(std::stop_token stop) {
  const UpdaterConfig& updater = config_.updater;
  const FeedRequest request{
      .endpoints = updater.endpoints,
      .current_version = current_version_,
      .platform = platform_,
      .http = http_settings(bounds_.feed_total),
      .max_body_size = updater.max_feed_size,
  };
  auto release = check_feed(request, stop);
  if (!release) {
    // A stop is reported with the client's own cancelled error, not with the feed's text.
    if (release.error().kind == FeedErrorKind::Cancelled) {
      return std::unexpected(check_cancelled());
    }
    return std::unexpected(ClientError{client_kind(release.error().kind), std::move(release.error().text)});
  }
  // The feed was read but has nothing to offer. That is a success holding an empty optional, not
  // an error.
  if (!*release) return std::nullopt;
  Release& found = **release;
  return UpdateOffer{
      .version = std::move(found.version),
      .notes = std::move(found.notes),
      .date = found.pub_date,
      .download_url = std::move(found.download.download.url),
      .platform_key = std::move(found.download.platform_key),
      .signature = std::move(found.download.download.signature),
      .rollout = found.rollout,
  };
}

// An empty total leaves the request without an overall limit, since http_get passes it to libcurl
// as 0, which means none. check() gives feed_total; the download gives nothing.
HttpSettings FeedClient::http_settings(std::optional<std::chrono::milliseconds> total) const {
  const UpdaterConfig& updater = config_.updater;
  return {.headers = {},  // the program sends no extra headers
          .accept_invalid_certs = updater.dangerous_accept_invalid_certs,
          .accept_invalid_hostnames = updater.dangerous_accept_invalid_hostnames,
          .insecure_transport = updater.dangerous_insecure_transport_protocol,
          .connect_timeout = bounds_.connect,
          .head_timeout = bounds_.head,
          .stall_timeout = bounds_.stall,
          .floor_rate = bounds_.floor_rate,
          .floor_window = bounds_.floor_window,
          .total_timeout = total};
}

std::expected<void, ClientError> FeedClient::download_and_install(const UpdateOffer& offer,
                                                                  const ChunkCallback& on_chunk,
                                                                  const StepCallback& on_step,
                                                                  std::stop_token stop) {
  auto install_error = [](std::string text) { return std::unexpected(ClientError{ClientErrorKind::Install, std::move(text)}); };
  const UpdaterConfig& updater = config_.updater;
  auto folder = HandOffFolder::make(config_.product_name, offer.version);  // removed on every failure below
  if (!folder) return install_error(folder.error());
  const auto package_file = folder->package_file();

  std::expected<DownloadedPackage, ClientError> package;
  {
    // file lives only in this block, so it is gone before the package is verified and installed by
    // its path.
    const auto file = platform::create_private_file(package_file);
    if (!file) return install_error(os_error_text(file.error()));
    // No fsync: the installer starts from the page cache at once, and a power loss ends
    // this process along with the hand-off anyway.
    package = download_package(offer.download_url, updater.max_package_size, file->get(),
                               http_settings(std::nullopt), on_chunk, [] {}, stop);
  }
  if (!package) return std::unexpected(std::move(package.error()));

  // Each step starts only when no stop was asked for and the caller lets it.
  const StepCallback enter = [&](InstallStep step) { return !stop.stop_requested() && on_step(step); };
  // Catches a stop that came after the last byte arrived. enter tests the stop first, so on_step
  // is not called for a step that will not start.
  if (!enter(InstallStep::Verifying)) return std::unexpected(install_cancelled());
  auto signature_error = [](std::string text) {
    return std::unexpected(ClientError{ClientErrorKind::Signature, std::move(text)});
  };
  // The signature is checked first because the comment it yields is what the next check relies on.
  auto comment = verify_package_file(package_file, package->digest, updater.pubkey, offer.signature);
  if (!comment) return signature_error(std::move(comment.error()));
  // A valid signature shows only that the key signed these bytes. Comparing the signed comment
  // with the offered version and platform key tells a genuine package of another release or
  // platform from this one, as strictly as require_bound_signatures asks.
  auto bound = check_signed_release(*comment, offer.version, offer.platform_key, updater.require_bound_signatures);
  if (!bound) return signature_error(std::move(bound.error()));

  // The installer's own steps go through enter too, so they obey the same stop rule. The folder is
  // still owned here and is removed on return unless keep() was called on it.
  return installer_->install(*folder, offer.version, enter, stop);
}

PlatformValues this_platform(const Config& config) {
  return {.target = config.updater.target, .arch = config.updater.arch, .bundle_type = config.updater.bundle_type};
}

std::expected<std::unique_ptr<FeedClient>, std::string> make_update_client(const Config& config,
                                                                          const PlatformValues& platform,
                                                                          std::unique_ptr<PackageInstaller> installer,
                                                                          const TransferBounds& bounds) {
  if (config.updater.endpoints.empty()) return std::unexpected(std::string("Updater does not have any endpoints set."));
  // Parsing here means the constructor cannot fail and check() has a usable version to send along.
  auto current = Version::parse(config.version);
  if (!current) return std::unexpected(current.error());
  return std::make_unique<FeedClient>(config, std::move(*current), platform, std::move(installer), bounds);
}

}  // namespace tsy::update
