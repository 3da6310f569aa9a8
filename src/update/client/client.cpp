#include "update/client/client.h"

#include <cerrno>
#include <system_error>

#include "platform/files.h"
#include "update/client/download.h"
#include "update/client/signature.h"
#include "util/system_message.h"

namespace tsy::update {
namespace {

ClientErrorKind client_kind(FeedErrorKind kind) {
  switch (kind) {
    case FeedErrorKind::Cancelled: return ClientErrorKind::Cancelled;
    case FeedErrorKind::Transfer: return ClientErrorKind::Transfer;
    default: return ClientErrorKind::Feed;
  }
}


}  // namespace

FeedClient::FeedClient(const Config& config, Version current_version, const PlatformValues& platform,
                       const std::vector<std::string>& program_args, const HandOffHooks& hooks,
                       const TransferBounds& bounds)
    : config_(config),
      current_version_(std::move(current_version)),
      platform_(platform),
      program_args_(program_args),
      hooks_(hooks),
      bounds_(bounds) {}

std::expected<std::optional<UpdateOffer>, ClientError> FeedClient::check(std::stop_token stop) {
  const UpdaterConfig& updater = config_.updater;
  const FeedRequest request{
      .endpoints = updater.endpoints,
      .current_version = current_version_,
      .platform = platform_,
      .http = {.headers = {},  // the program sends no extra headers
               .accept_invalid_certs = updater.dangerous_accept_invalid_certs,
               .accept_invalid_hostnames = updater.dangerous_accept_invalid_hostnames,
               .insecure_transport = updater.dangerous_insecure_transport_protocol,
               .connect_timeout = bounds_.connect,
               .head_timeout = bounds_.head,
               .stall_timeout = bounds_.stall,
               .floor_rate = bounds_.floor_rate,
               .floor_window = bounds_.floor_window,
               .total_timeout = bounds_.feed_total},
      .max_body_size = updater.max_feed_size,
  };
  auto release = check_feed(request, stop);
  if (!release) {
    if (release.error().kind == FeedErrorKind::Cancelled) {
      return std::unexpected(check_cancelled());
    }
    return std::unexpected(ClientError{client_kind(release.error().kind), std::move(release.error().text)});
  }
  if (!*release) return std::nullopt;
  Release& found = **release;
  return UpdateOffer{
      .version = found.version.to_string(),
      .body = std::move(found.notes),
      .date = found.pub_date,
      .download_url = std::move(found.download.download.url),
      .platform_key = std::move(found.download.platform_key),
      .signature = std::move(found.download.download.signature),
      .current_version = config_.version,
      .product_name = config_.product_name,
      .pubkey = updater.pubkey,
      .headers = request.http.headers,
      .accept_invalid_certs = request.http.accept_invalid_certs,
      .accept_invalid_hostnames = request.http.accept_invalid_hostnames,
      .insecure_transport = request.http.insecure_transport,
      .max_package_size = updater.max_package_size,
      .require_bound_signatures = updater.require_bound_signatures,
      .bundle_type = updater.bundle_type,
      .install_mode = updater.install_mode,
      .installer_args = updater.installer_args,
      .program_args = program_args_,
  };
}

HttpSettings FeedClient::http_settings(const UpdateOffer& offer) const {
  return {.headers = offer.headers,
          .accept_invalid_certs = offer.accept_invalid_certs,
          .accept_invalid_hostnames = offer.accept_invalid_hostnames,
          .insecure_transport = offer.insecure_transport,
          .connect_timeout = bounds_.connect,
          .head_timeout = bounds_.head,
          .stall_timeout = bounds_.stall,
          .floor_rate = bounds_.floor_rate,
          .floor_window = bounds_.floor_window,
          .total_timeout = std::nullopt};
}

std::expected<void, ClientError> FeedClient::download_and_install(const UpdateOffer& offer,
                                                                  const ChunkCallback& on_chunk,
                                                                  const StepCallback& on_step,
                                                                  std::stop_token stop) {
  auto install_error = [](std::string text) { return std::unexpected(ClientError{ClientErrorKind::Install, std::move(text)}); };
  auto folder = HandOffFolder::make(offer);  // removed with its contents on every failure below
  if (!folder) return install_error(folder.error());
  const auto package_file = folder->package_file();

  std::expected<DownloadedPackage, ClientError> package;
  {
    const auto file = platform::create_private_file(package_file);
    if (!file) return install_error(os_error_text(file.error()));
    // No fsync: the installer starts from the page cache at once, and a power loss ends
    // this process along with the hand-off anyway.
    package = download_package(offer, file->get(), http_settings(offer), on_chunk, [] {}, stop);
  }
  if (!package) return std::unexpected(std::move(package.error()));

  // Each step starts only when no stop was asked for and the caller lets it.
  const StepCallback enter = [&](InstallStep step) { return !stop.stop_requested() && on_step(step); };
  if (!enter(InstallStep::Verifying)) return std::unexpected(install_cancelled());
  auto signature_error = [](std::string text) {
    return std::unexpected(ClientError{ClientErrorKind::Signature, std::move(text)});
  };
  auto comment = verify_package_file(package_file, package->digest, offer.pubkey, offer.signature);
  if (!comment) return signature_error(std::move(comment.error()));
  auto bound = check_signed_release(*comment, offer.version, offer.platform_key, offer.require_bound_signatures);
  if (!bound) return signature_error(std::move(bound.error()));

  return hand_off(*folder, offer, hooks_, enter, stop);
}

PlatformValues this_platform(const Config& config) {
  return {.target = config.updater.target, .arch = config.updater.arch, .bundle_type = config.updater.bundle_type};
}

std::expected<std::unique_ptr<FeedClient>, std::string> make_update_client(const Config& config,
                                                                          const PlatformValues& platform,
                                                                          const std::vector<std::string>& program_args,
                                                                          const HandOffHooks& hooks,
                                                                          const TransferBounds& bounds) {
  if (config.updater.endpoints.empty()) return std::unexpected(std::string("Updater does not have any endpoints set."));
  auto current = Version::parse(config.version);
  if (!current) return std::unexpected(current.error());
  return std::make_unique<FeedClient>(config, std::move(*current), platform, program_args, hooks, bounds);
}

}  // namespace tsy::update
