#include "update/client/client.h"

#include "update/client/download.h"
#include "update/client/signature.h"

namespace tsy::update {
namespace {

class FeedClient final : public UpdateClient {
 public:
  FeedClient(const Config& config, Version current_version, const PlatformValues& platform,
             const std::vector<std::string>& program_args, const HandOffHooks& hooks)
      : config_(config),
        current_version_(std::move(current_version)),
        platform_(platform),
        program_args_(program_args),
        hooks_(hooks) {}

  std::expected<std::optional<UpdateOffer>, std::string> check() override {
    const UpdaterConfig& updater = config_.updater;
    const FeedRequest request{
        .endpoints = updater.endpoints,
        .current_version = current_version_,
        .platform = platform_,
        .http = {.headers = {},  // the program sends no extra headers
                 .accept_invalid_certs = updater.dangerous_accept_invalid_certs,
                 .accept_invalid_hostnames = updater.dangerous_accept_invalid_hostnames,
                 .insecure_transport = updater.dangerous_insecure_transport_protocol},
        .max_body_size = updater.max_package_size,
    };
    auto release = check_feed(request);
    if (!release) return std::unexpected(release.error());
    if (!*release) return std::nullopt;
    Release& found = **release;
    return UpdateOffer{
        .version = found.version.to_string(),
        .body = std::move(found.notes),
        .date = found.pub_date,
        .download_url = std::move(found.download.url),
        .signature = std::move(found.download.signature),
        .current_version = config_.version,
        .product_name = config_.product_name,
        .pubkey = updater.pubkey,
        .headers = request.http.headers,
        .accept_invalid_certs = request.http.accept_invalid_certs,
        .accept_invalid_hostnames = request.http.accept_invalid_hostnames,
        .insecure_transport = request.http.insecure_transport,
        .max_package_size = updater.max_package_size,
        .install_mode = updater.install_mode,
        .installer_args = updater.installer_args,
        .program_args = program_args_,
    };
  }

  std::expected<void, std::string> download_and_install(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                                                        const CompletionCallback& on_complete) override {
    auto package = download_package(offer, on_chunk, on_complete);
    if (!package) return std::unexpected(package.error());
    if (auto verified = verify_signature(*package, offer.pubkey, offer.signature); !verified) return verified;
    return hand_off(*package, offer, hooks_);
  }

 private:
  const Config config_;
  const Version current_version_;
  const PlatformValues platform_;
  const std::vector<std::string> program_args_;
  const HandOffHooks hooks_;
};

}  // namespace

PlatformValues this_platform(const Config& config) {
  return {.target = "linux", .arch = config.updater.arch, .bundle_type = config.updater.bundle_type};
}

std::expected<std::unique_ptr<UpdateClient>, std::string> make_update_client(const Config& config,
                                                                            const PlatformValues& platform,
                                                                            const std::vector<std::string>& program_args,
                                                                            const HandOffHooks& hooks) {
  if (config.updater.endpoints.empty()) return std::unexpected(std::string("Updater does not have any endpoints set."));
  auto current = Version::parse(config.version);
  if (!current) return std::unexpected(current.error());
  return std::make_unique<FeedClient>(config, std::move(*current), platform, program_args, hooks);
}

}  // namespace tsy::update
