// The release feed manifest a publisher uploads: {"version", "notes", "pub_date", "rollout",
// "platforms": {key: {"url", "signature"}}}, in the form the program's read_manifest reads.
// Fields are written in that order; "notes" and "rollout" only when there are any. Pure
// functions; any thread may call.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsy::release {

struct PlatformInput {
  std::string platform;        // "linux-x86_64"
  std::string url;             // where the package will be downloaded from
  std::string signature_file;  // the whole .minisig file
};

struct ReleaseInput {
  std::string version;                       // as given; leading "v" characters are dropped
  std::optional<std::string> notes = {};     // UTF-8 text
  std::optional<std::string> pub_date = {};  // RFC 3339
  std::optional<int> rollout = {};           // the percentage of installations offered it, 0 to 100 (checked by the caller)
  std::vector<PlatformInput> platforms = {};
  bool insecure = false;  // accept http URLs (tests only)
};

// An absolute https URL (http too when `insecure`) whose last path segment names the
// package; returned in serialised form.
std::expected<std::string, std::string> check_download_url(std::string_view url, bool insecure);

// The current time in UTC as "YYYY-MM-DDThh:mm:ssZ".
std::string utc_now_rfc3339();

// The manifest for `release`. When `existing` (the feed file's current content) describes
// the same version, its other platform entries are kept, and so are its notes, publication
// date and roll-out unless `release` gives them; any other version is replaced whole. Each
// signature's trusted comment must name this version and its platform key.
std::expected<nlohmann::ordered_json, std::string> build_manifest(
    const ReleaseInput& release, const std::optional<nlohmann::json>& existing);

}  // namespace tsy::release
