/*
 * Builds the program's whole configuration in one step, from literals and the constants in
 * build_settings, then checks it before handing it out. The caller gets either a complete Config
 * or an error text, never a partly checked one. Only the update endpoints are examined; the other
 * values pass through as compiled in.
 */
#include "app/config.h"

#include "app/build_settings.h"
#include "app/version.h"
#include "util/url.h"

namespace tsy {

// The designated initialisers must keep the order in which config.h declares the fields, or the
// code does not compile.
std::expected<Config, std::string> make_config() {
  Config config{
      .product_name = "Tessaly",
      .version = kVersion,
      .identifier = "com.mallowfen.tsy-desktop",
      .package_name = "tsy-desktop",
      .package_description = "Minimal Tessaly desktop app",
      .summary = "Run the Tessaly web application in its own window",
      .main_window = {.label = "main",
                      .role = platform::WindowRole::Main,
                      .page = "index.html",
                      .title = "Tessaly",
                      .width = 1280,
                      .height = 840,
                      .min_width = 720,
                      .min_height = 520},
      .backend_stop_grace = std::chrono::seconds(2),
      .updater = {.endpoints = {build_settings::kUpdateEndpoint},
                  .pubkey = build_settings::kUpdatePubkey,
                  .publisher = build_settings::kUpdatePublisher,
                  .dangerous_insecure_transport_protocol = build_settings::kUpdateInsecureTransport,
                  .dangerous_accept_invalid_certs = false,
                  .dangerous_accept_invalid_hostnames = false,
                  .install_mode = InstallMode::Passive,
                  .installer_args = {},
                  .target = build_settings::kTarget,
                  .arch = build_settings::kArch,
                  .bundle_type = build_settings::kBundleType,
                  .max_package_size = build_settings::kMaxPackageSize,
                  .max_feed_size = build_settings::kMaxFeedSize,
                  .require_bound_signatures = build_settings::kRequireBoundSignatures},
  };
  // The first endpoint that fails ends the loop with its error; an empty list would pass.
  for (const auto& endpoint : config.updater.endpoints) {
    auto url = Url::parse(endpoint);
    if (!url) {
      return std::unexpected("failed to read the updater configuration: " + url.error());
    }
    // Needs the parsed URL, hence the order of the two checks. With the insecure flag false, an
    // http endpoint is refused; with it true, any scheme the parser accepts goes through.
    if (!config.updater.dangerous_insecure_transport_protocol && url->scheme() != "https") {
      return std::unexpected(std::string("failed to read the updater configuration: "
                                         "The configured updater endpoint must use a secure protocol like `https`."));
    }
  }
  return config;
}

}  // namespace tsy
