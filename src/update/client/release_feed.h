// The release-feed check: endpoint expansion, the request per endpoint, the release
// manifest and the choice of this platform's download.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "update/client/http.h"
#include "util/rfc3339.h"
#include "util/semver.h"

namespace tsy::update {

// What the check knows about the platform it runs on.
struct PlatformValues {
  std::string target;       // "windows", "linux"
  std::string arch;         // "x86_64"
  std::string bundle_type;  // "nsis", "msi", "deb", "rpm", "appimage", "app" or "unknown"
};

// The installer name of a bundle type; none for "unknown" (and anything unrecognised).
std::optional<std::string> installer_name(std::string_view bundle_type);

// Keys looked up in the manifest's "platforms", most specific first:
// target-arch-installer (when there is an installer), then target-arch.
std::vector<std::string> candidate_keys(const PlatformValues& platform);

// Replaces the placeholders in a serialised endpoint URL, in their percent-encoded form
// (as a parsed path holds them) and then in their plain form (as a query keeps them).
std::string expand_endpoint(std::string_view url_text, std::string_view encoded_version,
                            const PlatformValues& platform);

struct PlatformDownload {
  std::string url;  // serialised, absolute
  std::string signature;
};

struct ReleaseManifest {
  Version version;
  std::optional<std::string> notes;
  std::optional<Timestamp> pub_date;
  std::optional<std::map<std::string, PlatformDownload>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// Reads a manifest object, or an array holding the fields by position (version, notes,
// pub_date, platforms, url, signature). Unknown keys are ignored. Errors are the reader's
// texts, e.g. "missing field `version`" or "invalid value for `pub_date`: …".
std::expected<ReleaseManifest, std::string> read_manifest(const nlohmann::json& value);

// The first candidate key with a download; the top-level url and signature serve every
// candidate when the manifest has no "platforms".
std::expected<PlatformDownload, std::string> choose_download(const ReleaseManifest& manifest,
                                                             const std::vector<std::string>& candidates);

struct FeedRequest {
  std::vector<std::string> endpoints;  // URL templates, tried in order
  Version current_version;
  PlatformValues platform;
  HttpSettings http;
  std::uint64_t max_body_size = 0;  // a longer manifest body is refused
};

// A release newer than the current version, with this platform's download.
struct Release {
  Version version;
  std::optional<std::string> notes;
  std::optional<Timestamp> pub_date;
  PlatformDownload download;
};

// Asks the endpoints in order. nullopt: no newer release (or an endpoint answered 204).
// Blocks on the network; any thread may call.
std::expected<std::optional<Release>, std::string> check_feed(const FeedRequest& request);

}  // namespace tsy::update
