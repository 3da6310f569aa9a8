/*
 * Asks the endpoints in turn for a release manifest and turns the first readable one into a
 * release if it is newer than the running version. check_feed drives the rest: it expands the
 * endpoint, collects the body up to a limit, has it parsed into a pruned JSON tree, converts that
 * into a manifest and picks this platform's download. Some failures only move on to the next
 * endpoint, while others end the check at once. An empty result means there is nothing to install,
 * which is distinct from an error.
 */
#include "update/client/release_feed.h"

#include <nlohmann/json.hpp>

#include "util/text_form.h"
#include "util/url.h"

namespace tsy::update {
namespace {

using nlohmann::json;

// The search goes on behind the inserted text, so a value that itself contains `from` is not
// expanded again: replacing "a" by "aa" in "a" gives "aa" and stops. `from` must not be empty.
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

// Gives back the parsed address's own spelling, not the text as received. An empty string is not
// taken as none: it goes to the parser like any other text.
std::expected<std::optional<std::string>, std::string> optional_url(const json* value) {
  auto text = optional_string(value);
  if (!text || !*text) return text;
  auto url = Url::parse(**text);
  if (!url) return std::unexpected(url.error());
  return url->href();
}

// The share of installations a release is offered to: absent and null both mean all.
std::expected<std::optional<int>, std::string> optional_rollout(const json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  constexpr std::string_view kExpected = "an integer percentage from 0 to 100";
  // True for signed and unsigned integers alike, but not for 50.0, which is a floating point value
  // and refused. An integer out of range, such as 250, gets the other message: "invalid value for
  // `rollout`: integer `250`, expected an integer percentage from 0 to 100".
  if (!value->is_number_integer()) return std::unexpected(invalid_type(*value, kExpected));
  // Unsigned read as unsigned: a value above the signed range must not wrap into it.
  const bool in_range = value->is_number_unsigned() ? value->get<std::uint64_t>() <= 100
                                                    : value->get<std::int64_t>() >= 0 && value->get<std::int64_t>() <= 100;
  if (!in_range) {
    return std::unexpected("invalid value for `rollout`: " + describe(*value) + ", expected " + std::string(kExpected));
  }
  return static_cast<int>(value->get<std::int64_t>());
}

// Both fields are required, and a null one counts as missing. `url` is looked at first, so an
// entry without either field reports `url`.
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
  const json* rollout = nullptr;
};

// The pointers handed back lead into `value`, which must outlive them and stay unchanged.
std::expected<ManifestFields, std::string> manifest_fields(const json& value) {
  ManifestFields fields;
  // A manifest may also be an array, read by position: version, notes, pub_date, platforms, url,
  // signature. A shorter array leaves the remaining fields null, and items past the sixth are
  // ignored. `rollout` has no position, so it stays null in this form.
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
  // "name" is accepted in place of "version". Having both is an error even when "version" is null,
  // since presence counts here and not the value.
  if (const json* name = field("name")) {
    if (fields.version != nullptr) return std::unexpected(std::string("duplicate field `version`"));
    fields.version = name;
  }
  fields.notes = field("notes");
  fields.pub_date = field("pub_date");
  fields.platforms = field("platforms");
  fields.url = field("url");
  fields.signature = field("signature");
  fields.rollout = field("rollout");
  return fields;
}

// What a value is to the manifest reader, by where it sits.
enum class Role {
  Root,       // the whole body
  Platforms,  // the "platforms" field
  Platform,   // one entry of "platforms"
  Leaf,       // any other value: kept, but its items are not
};

// A SAX reader that builds only the parts of the tree read_manifest looks at.
class ManifestTreeBuilder {
 public:
  // Returning true keeps the parser going; parse_error alone returns false. Scalars go through
  // value, while arrays and objects are collected between open and close.
  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(json::number_integer_t v) { return value(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return value(v); }
  bool string(json::string_t& v) { return value(std::move(v)); }
  bool binary(json::binary_t&) { return value(nullptr); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool key(json::string_t& name) {
    // Inside a dropped container the key belongs to that container and not to the frame on top of
    // the stack, so it is ignored.
    if (skipped_ == 0) stack_.back().key = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  json take() { return std::move(root_); }

 private:
  struct Frame {
    json node;
    Role role;
    std::string key;   // the key of the next item of an object
    size_t index = 0;  // the position of the next item of an array
  };

  // The role of the next item inside the innermost open value; nullopt: dropped.
  std::optional<Role> next_role() const {
    if (stack_.empty()) return Role::Root;
    const Frame& parent = stack_.back();
    const bool in_object = parent.node.is_object();
    switch (parent.role) {
      case Role::Root:
        if (in_object) {
          static constexpr std::string_view kFields[] = {"version", "name", "notes", "pub_date", "platforms", "url", "signature", "rollout"};
          if (std::ranges::find(kFields, parent.key) == std::end(kFields)) return std::nullopt;
          return parent.key == "platforms" ? Role::Platforms : Role::Leaf;
        }
        // The six positions must match the slots in manifest_fields, where index 3 is "platforms".
        if (parent.index >= 6) return std::nullopt;
        return parent.index == 3 ? Role::Platforms : Role::Leaf;
      case Role::Platforms:
        // When "platforms" is an array its items are dropped but the empty array itself is kept,
        // so that read_manifest can report "invalid type: sequence, expected a map".
        return in_object ? std::optional(Role::Platform) : std::nullopt;
      case Role::Platform:
        if (in_object && (parent.key == "url" || parent.key == "signature")) return Role::Leaf;
        return std::nullopt;
      // A container where text belongs is likewise kept empty: "notes": [1, 2] becomes [], which
      // is enough for the type error.
      case Role::Leaf: return std::nullopt;
    }
    return std::nullopt;
  }

  void attach(json item) {
    if (stack_.empty()) {
      root_ = std::move(item);
      return;
    }
    Frame& parent = stack_.back();
    if (parent.node.is_object()) {
      parent.node[parent.key] = std::move(item);  // a repeated key keeps its last value
    } else {
      // Positions survive the dropping: the root array loses only items from index 6 on, so each
      // kept item lands at its own index.
      parent.node.push_back(std::move(item));
    }
  }

  // Moves past one item of the innermost open value.
  void advance() {
    if (!stack_.empty()) ++stack_.back().index;
  }

  bool value(json item) {
    if (skipped_ > 0) return true;
    if (next_role()) attach(std::move(item));
    // A dropped item counts too, because next_role goes by the position in the body.
    advance();
    return true;
  }

  bool open(json container) {
    // Once a container is dropped, everything opened inside it only raises the depth. For an
    // unknown field holding [[1]], skipped_ goes 1, 2, 1, 0, and the parent advances once, when it
    // is back at 0.
    if (skipped_ > 0 || !next_role()) {
      ++skipped_;
      return true;
    }
    stack_.push_back({.node = std::move(container), .role = *next_role(), .key = {}});
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      if (--skipped_ == 0) advance();
      return true;
    }
    // Taken off the stack before attaching, so that attach sees the parent on top, or an empty
    // stack when this was the root.
    json done = std::move(stack_.back().node);
    stack_.pop_back();
    attach(std::move(done));
    advance();
    return true;
  }

  std::vector<Frame> stack_;
  size_t skipped_ = 0;  // depth inside a dropped array or object
  json root_;
};

}  // namespace

// Empty only when the body is not one complete JSON value. Valid JSON of the wrong shape passes
// here and is refused by read_manifest with a message of its own.
std::optional<json> read_manifest_tree(std::string_view body) {
  ManifestTreeBuilder builder;
  if (!json::sax_parse(body, &builder)) return std::nullopt;
  return builder.take();
}

std::optional<std::string> installer_name(std::string_view bundle_type) {
  for (std::string_view name : {"nsis", "msi", "deb", "rpm", "appimage", "app"}) {
    if (bundle_type == name) return std::string(name);
  }
  return std::nullopt;
}

// Most specific first, as choose_download takes the first key it finds. Target "linux", arch
// "x86_64" and bundle type "deb" give "linux-x86_64-deb", then "linux-x86_64"; a bundle type
// installer_name does not know gives only the second.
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
  // check_feed passes an address that was already parsed, where the braces may be percent-encoded
  // or still literal, so both spellings are replaced. Values go in as they are, which is why the
  // version must come encoded.
  for (const auto& [name, value] : values) replace_all(text, "%7B%7B" + std::string(name) + "%7D%7D", value);
  for (const auto& [name, value] : values) replace_all(text, "{{" + std::string(name) + "}}", value);
  return text;
}

// Fields are checked in a fixed order and the first bad one decides the error. Fields that are not
// needed for the download are checked as well: a malformed `url` beside a good "platforms" still
// refuses the manifest.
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
    // An empty "platforms" object gives an empty map, not none. The top-level `url` and
    // `signature` are then not required, and choose_download finds no match.
    platforms.emplace();
    for (const auto& [key, entry] : fields->platforms->items()) {
      auto download = read_platform(entry);
      // One bad entry refuses the whole manifest, even if it is for another platform.
      if (!download) return std::unexpected(download.error());
      platforms->emplace(key, std::move(*download));
    }
  }

  auto url = optional_url(fields->url);
  if (!url) return std::unexpected(url.error());
  auto signature = optional_string(fields->signature);
  if (!signature) return std::unexpected(signature.error());
  auto rollout = optional_rollout(fields->rollout);
  if (!rollout) return std::unexpected(rollout.error());
  if (!platforms) {
    if (!*url) return std::unexpected(std::string("the `url` field was not set on the updater response"));
    if (!*signature) return std::unexpected(std::string("the `signature` field was not set on the updater response"));
  }

  return ReleaseManifest{.version = std::move(*version),
                         .notes = std::move(*notes),
                         .pub_date = pub_date,
                         .platforms = std::move(platforms),
                         .url = std::move(*url),
                         .signature = std::move(*signature),
                         .rollout = *rollout};
}

std::expected<ChosenDownload, std::string> choose_download(const ReleaseManifest& manifest,
                                                           const std::vector<std::string>& candidates) {
  // The top-level download is used only without "platforms"; it is no fallback when no candidate
  // matches. The first candidate serves here merely as the key to report.
  if (!manifest.platforms) {
    // read_manifest guarantees both without "platforms".
    return ChosenDownload{.platform_key = candidates.empty() ? std::string() : candidates.front(),
                          .download = {.url = *manifest.url, .signature = *manifest.signature}};
  }
  for (const auto& key : candidates) {
    const auto found = manifest.platforms->find(key);
    if (found != manifest.platforms->end()) return ChosenDownload{.platform_key = key, .download = found->second};
  }
  return std::unexpected("None of the fallback platforms `" + bracketed_list(candidates) +
                         "` were found in the response `platforms` object");
}

std::expected<std::optional<Release>, FeedError> check_feed(const FeedRequest& request, std::stop_token stop) {
  const std::string encoded_version = percent_encode_version(request.current_version.to_string());
  // Holds the latest transfer or manifest failure. An error status leaves it alone: if the first
  // endpoint cannot be reached and the second answers 500, the first one's error is reported.
  // NoRelease remains for when no endpoint left an error, as when all answer 404 or the list is
  // empty.
  std::optional<FeedError> last_error;
  std::optional<ReleaseManifest> accepted;

  for (const auto& endpoint : request.endpoints) {
    auto configured = Url::parse(endpoint);
    // An endpoint that does not parse, before or after expansion, ends the check even if later
    // ones are good.
    if (!configured) return std::unexpected(FeedError{FeedErrorKind::Endpoint, configured.error()});
    auto url = Url::parse(expand_endpoint(configured->href(), encoded_version, request.platform));
    if (!url) return std::unexpected(FeedError{FeedErrorKind::Endpoint, url.error()});
    const std::string& href = url->href();

    int status = 0;
    std::string body;
    const HttpHandlers handlers{
        .on_head = [&](const HttpHead& head) {
          status = head.status;
          return head.status >= 200 && head.status <= 299 && head.status != 204;
        },
        .on_body = [&](std::string_view piece) -> std::optional<std::string> {
          // Compares with the room left instead of adding the sizes, which could overflow. body
          // never grows past the limit, so the subtraction cannot wrap: with a limit of 100 and 90
          // bytes held, a piece of 20 is refused and one of 10 still fits.
          if (piece.size() > request.max_body_size - body.size()) {
            return "request or response body error for url (" + href + "): the body is larger than " +
                   std::to_string(request.max_body_size) + " bytes";
          }
          body.append(piece);
          return std::nullopt;
        },
    };
    auto sent = http_get(href, request.http, "application/json", handlers, stop);
    if (!sent) {
      if (sent.error().kind == HttpErrorKind::Cancelled) return std::unexpected(FeedError{FeedErrorKind::Cancelled, "cancelled"});
      // A body that breaks off after a success status ends the check; anything before
      // the head counts against this endpoint only.
      FeedError failed{FeedErrorKind::Transfer, std::move(sent.error().text)};
      if (sent.error().kind == HttpErrorKind::Body) return std::unexpected(std::move(failed));
      last_error = std::move(failed);
      continue;
    }
    if (status < 200 || status > 299) continue;
    // 204 is an answer, not a failure: there is no update, and the remaining endpoints are not
    // asked.
    if (status == 204) return std::nullopt;

    const auto document = read_manifest_tree(body);
    // A body that is not JSON ends the check, whereas JSON with bad fields only rules out this
    // endpoint.
    if (!document) return std::unexpected(FeedError{FeedErrorKind::Decode, "error decoding response body for url (" + href + ")"});
    auto manifest = read_manifest(*document);
    if (!manifest) {
      last_error = FeedError{FeedErrorKind::Manifest, std::move(manifest.error())};
      continue;
    }
    // Failures of earlier endpoints no longer matter; left set, one would be returned after the
    // loop in place of this manifest.
    last_error.reset();
    accepted = std::move(*manifest);
    break;
  }

  if (last_error) return std::unexpected(std::move(*last_error));
  if (!accepted) {
    return std::unexpected(FeedError{FeedErrorKind::NoRelease, "Could not fetch a valid release JSON from the remote"});
  }

  // Compared before the version is moved out below. An equal version is not newer.
  const bool newer = accepted->version > request.current_version;
  auto download = choose_download(*accepted, candidate_keys(request.platform));
  // Comes before the test for newer, so a manifest without this platform is an error even when its
  // version is the running one.
  if (!download) return std::unexpected(FeedError{FeedErrorKind::Platform, std::move(download.error())});
  if (!newer) return std::nullopt;
  // The rollout share is only passed on; nothing here decides whether this installation falls
  // within it.
  return Release{.version = std::move(accepted->version),
                 .notes = std::move(accepted->notes),
                 .pub_date = accepted->pub_date,
                 .download = std::move(*download),
                 .rollout = accepted->rollout};
}

}  // namespace tsy::update
