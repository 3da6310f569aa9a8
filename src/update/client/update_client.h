// The update client: asks the release feed for a newer version and downloads, verifies and
// hands an offered package to its installer. No window code here.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/rfc3339.h"
#include "util/semver.h"

namespace tsy::update {

// A newer release as the feed offers it; kept by the updater until installed. How it is
// fetched, checked and installed is the client's own configuration.
struct UpdateOffer {
  Version version;
  std::optional<std::string> notes;  // the release notes
  std::optional<Timestamp> date;     // "pub_date"
  std::string download_url;
  std::string platform_key;          // the "platforms" key the download was chosen under
  std::string signature;             // base64 of the minisign signature file
  std::optional<int> rollout;        // "rollout": the percentage of installations it is offered to; none: all
};

// A download's hand-off folder in the temporary directory is named by this prefix and six
// random letters or digits: "Tessaly-2.0.0-updater-a1B2c3".
inline std::string hand_off_folder_prefix(std::string_view product_name, std::string_view version) {
  return std::string(product_name) + "-" + std::string(version) + "-updater-";
}
inline constexpr std::string_view kHandOffMarker = "-updater-";
inline constexpr std::size_t kHandOffRandom = 6;
// Whether `name` is such a folder's name for `product_name` (of any version).
inline bool is_hand_off_folder_name(std::string_view product_name, std::string_view name) {
  return name.size() > product_name.size() + 1 + kHandOffMarker.size() + kHandOffRandom &&
         name.starts_with(product_name) && name[product_name.size()] == '-' &&
         name.substr(name.size() - kHandOffRandom - kHandOffMarker.size(), kHandOffMarker.size()) == kHandOffMarker;
}
// The version part of such a folder's name: "2.0.0" of "Tessaly-2.0.0-updater-a1B2c3".
inline std::string_view hand_off_folder_version(std::string_view product_name, std::string_view name) {
  return name.substr(product_name.size() + 1,
                     name.size() - product_name.size() - 1 - kHandOffMarker.size() - kHandOffRandom);
}

// Called for every body chunk, before it is kept, with its length and the announced total
// (Content-Length; nullopt when absent or not a plain decimal). Runs on the thread that
// called download_and_install, one chunk at a time, in arrival order.
using ChunkCallback = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;
using CompletionCallback = std::function<void()>;

// The steps of an install after its download, in order, each announced as it starts.
enum class InstallStep {
  Verifying,   // the body is complete; its signature is checked
  Unpacking,   // the signature holds; the package is unpacked (only a package that is)
  Installing,  // the hand-off, past which nothing can be undone
};
// Called on the thread that called download_and_install as each step starts. Answering
// false stops the install there, with nothing installed, as a stop request does.
using StepCallback = std::function<bool(InstallStep step)>;

// Why a check or an install failed, for callers that branch; `text` is what users see.
enum class ClientErrorKind {
  Cancelled,  // text "the check was cancelled" / "the download was cancelled"
  Transfer,   // the network: a request failed, timed out, or answered with an error status
  Feed,       // the release feed's content or configuration
  Signature,  // the package's signature failed, or does not name the offered release
  Install,    // the package could not be turned into a running installer
};

struct ClientError {
  ClientErrorKind kind;
  std::string text;
};

// What a stopped check answers.
inline ClientError check_cancelled() { return {ClientErrorKind::Cancelled, "the check was cancelled"}; }
// What a stopped install answers, whichever step it was in.
inline ClientError install_cancelled() { return {ClientErrorKind::Cancelled, "the download was cancelled"}; }
// A package that could not be installed.
inline std::unexpected<ClientError> install_failure(std::string text) {
  return std::unexpected(ClientError{ClientErrorKind::Install, std::move(text)});
}

// The update client as the updater holds it. One call at a time per client. Both operations
// block on the network within the client's bounds (a response head that has not arrived
// whole within 30 s, or a body that brings no byte for 30 s, ends a transfer; a check also
// ends after 60 s); call them from a task, never from the main loop. A stop requested
// on `stop`, from any thread, ends a check at once with kind Cancelled and "the check was
// cancelled". An install it ends with kind Cancelled, "the download was cancelled" and
// nothing of it left on disk or installed: at once while downloading, at the end of the step
// under way after that; once Installing has been announced it is no longer honoured.
class UpdateClient {
 public:
  virtual ~UpdateClient() = default;
  // No newer release: nullopt.
  virtual std::expected<std::optional<UpdateOffer>, ClientError> check(std::stop_token stop) = 0;
  // Downloads, verifies and starts the installer. On success the process has ended, so a
  // return value is always a failure unless the platform's installer returns normally.
  // `on_step` announces each step after the download (and may stop the install there).
  virtual std::expected<void, ClientError> download_and_install(const UpdateOffer& offer,
                                                                const ChunkCallback& on_chunk,
                                                                const StepCallback& on_step,
                                                                std::stop_token stop) = 0;
};

// Builds a fresh client for each check and each install; tests give a scripted one.
using UpdateClientFactory = std::function<std::expected<std::unique_ptr<UpdateClient>, std::string>()>;

}  // namespace tsy::update
