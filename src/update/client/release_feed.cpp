#include "update/client/release_feed.h"

#include <nlohmann/json.hpp>

#include "util/text_form.h"
#include "util/url.h"

namespace tsy::update {
namespace {

using nlohmann::json;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The reader's description of an unexpected value, as in "invalid type: integer `1`, expected a string".
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string: return "string " + value.dump();
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// An optional text field: absent and null both mean none.
std::expected<std::optional<std::string>, std::string> optional_string(const json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) return std::unexpected(invalid_type(*value, "a string"));
  return value->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_url(const json* value) {
  auto text = optional_string(value);
  if (!text || !*text) return text;
  auto url = Url::parse(**text);
  if (!url) return std::unexpected(url.error());
  return url->href();
}

std::expected<PlatformDownload, std::string> read_platform(const json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a platform download"));
  const auto url_field = value.find("url");
  const auto signature_field = value.find("signature");
  auto url = optional_url(url_field != value.end() ? &*url_field : nullptr);
  if (!url) return std::unexpected(url.error());
  if (!*url) return std::unexpected(std::string("missing field `url`"));
  auto signature = optional_string(signature_field != value.end() ? &*signature_field : nullptr);
  if (!signature) return std::unexpected(signature.error());
  if (!*signature) return std::unexpected(std::string("missing field `signature`"));
  return PlatformDownload{.url = **url, .signature = **signature};
}

// The manifest's fields in reading order; null for an absent one.
struct ManifestFields {
  const json* version = nullptr;
  const json* notes = nullptr;
  const json* pub_date = nullptr;
  const json* platforms = nullptr;
  const json* url = nullptr;
  const json* signature = nullptr;
};

std::expected<ManifestFields, std::string> manifest_fields(const json& value) {
  ManifestFields fields;
  if (value.is_array()) {
    const json* slots[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    for (size_t i = 0; i < std::size(slots) && i < value.size(); ++i) slots[i] = &value[i];
    return ManifestFields{slots[0], slots[1], slots[2], slots[3], slots[4], slots[5]};
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a release manifest"));
  auto field = [&](const char* key) -> const json* {
    const auto found = value.find(key);
    return found != value.end() ? &*found : nullptr;
  };
  fields.version = field("version");
  if (const json* name = field("name")) {
    if (fields.version != nullptr) return std::unexpected(std::string("duplicate field `version`"));
    fields.version = name;
  }
  fields.notes = field("notes");
  fields.pub_date = field("pub_date");
  fields.platforms = field("platforms");
  fields.url = field("url");
  fields.signature = field("signature");
  return fields;
}

}  // namespace

std::optional<std::string> installer_name(std::string_view bundle_type) {
  for (std::string_view name : {"nsis", "msi", "deb", "rpm", "appimage", "app"}) {
    if (bundle_type == name) return std::string(name);
  }
  return std::nullopt;
}

std::vector<std::string> candidate_keys(const PlatformValues& platform) {
  const std::string base = platform.target + "-" + platform.arch;
  std::vector<std::string> keys;
  if (auto installer = installer_name(platform.bundle_type)) keys.push_back(base + "-" + *installer);
  keys.push_back(base);
  return keys;
}

std::string expand_endpoint(std::string_view url_text, std::string_view encoded_version,
                            const PlatformValues& platform) {
  std::string text(url_text);
  const std::pair<std::string_view, std::string_view> values[] = {
      {"current_version", encoded_version},
      {"target", platform.target},
      {"arch", platform.arch},
      {"bundle_type", platform.bundle_type},
  };
  for (const auto& [name, value] : values) replace_all(text, "%7B%7B" + std::string(name) + "%7D%7D", value);
  for (const auto& [name, value] : values) replace_all(text, "{{" + std::string(name) + "}}", value);
  return text;
}

std::expected<ReleaseManifest, std::string> read_manifest(const json& value) {
  auto fields = manifest_fields(value);
  if (!fields) return std::unexpected(fields.error());

  if (fields->version == nullptr) return std::unexpected(std::string("missing field `version`"));
  if (!fields->version->is_string()) return std::unexpected(invalid_type(*fields->version, "a string"));
  auto version = Version::parse(strip_leading_v(fields->version->get_ref<const std::string&>()));
  if (!version) return std::unexpected(version.error());

  auto notes = optional_string(fields->notes);
  if (!notes) return std::unexpected(notes.error());

  auto date_text = optional_string(fields->pub_date);
  if (!date_text) return std::unexpected(date_text.error());
  std::optional<Timestamp> pub_date;
  if (*date_text) {
    auto parsed = parse_rfc3339(**date_text);
    if (!parsed) return std::unexpected("invalid value for `pub_date`: " + parsed.error());
    pub_date = *parsed;
  }

  std::optional<std::map<std::string, PlatformDownload>> platforms;
  if (fields->platforms != nullptr && !fields->platforms->is_null()) {
    if (!fields->platforms->is_object()) return std::unexpected(invalid_type(*fields->platforms, "a map"));
    platforms.emplace();
    for (const auto& [key, entry] : fields->platforms->items()) {
      auto download = read_platform(entry);
      if (!download) return std::unexpected(download.error());
      platforms->emplace(key, std::move(*download));
    }
  }

  auto url = optional_url(fields->url);
  if (!url) return std::unexpected(url.error());
  auto signature = optional_string(fields->signature);
  if (!signature) return std::unexpected(signature.error());
  if (!platforms) {
    if (!*url) return std::unexpected(std::string("the `url` field was not set on the updater response"));
    if (!*signature) return std::unexpected(std::string("the `signature` field was not set on the updater response"));
  }

  return ReleaseManifest{.version = std::move(*version),
                         .notes = std::move(*notes),
                         .pub_date = pub_date,
                         .platforms = std::move(platforms),
                         .url = std::move(*url),
                         .signature = std::move(*signature)};
}

std::expected<PlatformDownload, std::string> choose_download(const ReleaseManifest& manifest,
                                                             const std::vector<std::string>& candidates) {
  if (!manifest.platforms) {
    // read_manifest guarantees both without "platforms".
    return PlatformDownload{.url = *manifest.url, .signature = *manifest.signature};
  }
  for (const auto& key : candidates) {
    const auto found = manifest.platforms->find(key);
    if (found != manifest.platforms->end()) return found->second;
  }
  return std::unexpected("None of the fallback platforms `" + bracketed_list(candidates) +
                         "` were found in the response `platforms` object");
}

std::expected<std::optional<Release>, std::string> check_feed(const FeedRequest& request) {
  const std::string encoded_version = percent_encode_version(request.current_version.to_string());
  std::optional<std::string> last_error;
  std::optional<ReleaseManifest> accepted;

  for (const auto& endpoint : request.endpoints) {
    auto configured = Url::parse(endpoint);
    if (!configured) return std::unexpected(configured.error());
    auto url = Url::parse(expand_endpoint(configured->href(), encoded_version, request.platform));
    if (!url) return std::unexpected(url.error());
    const std::string& href = url->href();

    std::optional<int> status;
    std::string body;
    const HttpHandlers handlers{
        .on_head = [&](const HttpHead& head) {
          status = head.status;
          return head.status >= 200 && head.status <= 299 && head.status != 204;
        },
        .on_body = [&](std::string_view piece) -> std::optional<std::string> {
          if (piece.size() > request.max_body_size - body.size()) {
            return "request or response body error for url (" + href + "): the body is larger than " +
                   std::to_string(request.max_body_size) + " bytes";
          }
          body.append(piece);
          return std::nullopt;
        },
    };
    auto sent = http_get(href, request.http, "application/json", handlers);
    const bool success_status = status && *status >= 200 && *status <= 299;
    if (!sent) {
      // A body that breaks off after a success status ends the check; anything before
      // the head counts against this endpoint only.
      if (success_status) return std::unexpected(sent.error());
      last_error = sent.error();
      continue;
    }
    if (!success_status) continue;
    if (*status == 204) return std::nullopt;

    const json document = json::parse(body, nullptr, false);
    if (document.is_discarded()) return std::unexpected("error decoding response body for url (" + href + ")");
    auto manifest = read_manifest(document);
    if (!manifest) {
      last_error = manifest.error();
      continue;
    }
    last_error.reset();
    accepted = std::move(*manifest);
    break;
  }

  if (last_error) return std::unexpected(*last_error);
  if (!accepted) return std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));

  const bool newer = accepted->version > request.current_version;
  auto download = choose_download(*accepted, candidate_keys(request.platform));
  if (!download) return std::unexpected(download.error());
  if (!newer) return std::nullopt;
  return Release{.version = std::move(accepted->version),
                 .notes = std::move(accepted->notes),
                 .pub_date = accepted->pub_date,
                 .download = std::move(*download)};
}

}  // namespace tsy::update
