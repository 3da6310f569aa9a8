// The release-feed check: endpoint expansion, the request per endpoint, the release
// manifest and the choice of this platform's download.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <stop_token>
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
  std::optional<int> rollout;  // the share of installations offered it, in percent; none: all
};

// The parts of a feed body that read_manifest looks at: the top-level fields (the first six
// items of an array form), and of each platform entry its "url" and "signature"; any other
// array or object is kept empty, so that a type error still names it. Memory stays a small
// multiple of the body's size whatever its nesting. nullopt: the body is not JSON.
std::optional<nlohmann::json> read_manifest_tree(std::string_view body);

// Reads a manifest object, or an array holding the fields by position (version, notes,
// pub_date, platforms, url, signature). "rollout", an integer from 0 to 100, is read from
// the object form only. Unknown keys are ignored. Errors are the reader's texts, e.g.
// "missing field `version`" or "invalid value for `pub_date`: …".
std::expected<ReleaseManifest, std::string> read_manifest(const nlohmann::json& value);

struct ChosenDownload {
  std::string platform_key;  // the candidate it was chosen under
  PlatformDownload download;
};

// The first candidate key with a download; the top-level url and signature serve every
// candidate when the manifest has no "platforms", and stand under the first candidate.
std::expected<ChosenDownload, std::string> choose_download(const ReleaseManifest& manifest,
                                                           const std::vector<std::string>& candidates);

struct FeedRequest {
  std::vector<std::string> endpoints;  // URL templates, tried in order
  Version current_version;
  PlatformValues platform;
  HttpSettings http;                // its total_timeout bounds each endpoint's request
  std::uint64_t max_body_size = 0;  // a longer manifest body is refused while it arrives
};

enum class FeedErrorKind {
  Endpoint,   // a configured endpoint is not a URL
  Transfer,   // the request failed (HttpError text)
  Cancelled,  // the stop token was triggered
  Decode,     // "error decoding response body for url (…)"
  Manifest,   // the reader's text
  NoRelease,  // "Could not fetch a valid release JSON from the remote"
  Platform,   // no download for this platform
};

struct FeedError {
  FeedErrorKind kind;
  std::string text;
};

// A release newer than the current version, with this platform's download.
struct Release {
  Version version;
  std::optional<std::string> notes;
  std::optional<Timestamp> pub_date;
  ChosenDownload download;
  std::optional<int> rollout;
};

// Asks the endpoints in order. nullopt: no newer release (or an endpoint answered 204).
// Blocks on the network within the request's bounds; `stop` ends it at once (kind
// Cancelled, text "cancelled"). Any thread may call.
std::expected<std::optional<Release>, FeedError> check_feed(const FeedRequest& request, std::stop_token stop = {});

}  // namespace tsy::update
