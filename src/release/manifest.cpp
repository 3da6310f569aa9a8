/*
 * Builds the release feed from the publisher's input and checks it on the way into the JSON.
 * build_manifest() tests the version, notes and date first, then takes over what an existing feed
 * for the same version holds, and lays the given platforms over it. A given platform must pass the
 * key, URL and signature comment checks before its entry is written. The first failure ends the
 * build, so the caller gets a reason and no partial manifest.
 */
#include "release/manifest.h"

#include <chrono>
#include <cstdio>

#include "release/signing.h"
#include "update/client/release_feed.h"
#include "update/client/signature.h"
#include "util/base64.h"
#include "util/rfc3339.h"
#include "util/text_form.h"
#include "util/url.h"

namespace tsy::release {

using nlohmann::json;

std::expected<std::string, std::string> check_download_url(std::string_view text, bool insecure) {
  auto url = Url::parse(text);
  if (!url) return std::unexpected("invalid URL \"" + std::string(text) + "\": " + url.error());
  if (url->scheme() != "https" && !(insecure && url->scheme() == "http")) {
    return std::unexpected("the URL \"" + std::string(text) + "\" is not an absolute https URL");
  }
  // A path of "/dl/" is refused, "/dl/app.tar.gz" passes.
  const std::string path = url->pathname();
  if (path.ends_with('/') || path.find('/') == std::string::npos) {
    return std::unexpected("the URL \"" + std::string(text) + "\" does not end in a file name");
  }
  return url->href();
}

std::string utc_now_rfc3339() {
  using namespace std::chrono;
  // Cut to whole seconds first, so that the hours, minutes and seconds below leave no remainder.
  // system_clock counts from the Unix epoch in UTC, so no time zone is applied.
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss time(now - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::expected<nlohmann::ordered_json, std::string> build_manifest(const ReleaseInput& release,
                                                                  const std::optional<json>& existing) {
  auto version_text = normalise_version(release.version);
  if (!version_text) return std::unexpected(version_text.error());
  // The dereference is unchecked because normalise_version() has already accepted the text.
  const Version version = *Version::parse(*version_text);
  // Text that utf8_lossy() would alter holds malformed bytes, and nlohmann's dump() throws on such
  // a string by default.
  if (release.notes && utf8_lossy(*release.notes) != *release.notes) {
    return std::unexpected(std::string("the notes are not UTF-8 text"));
  }
  if (release.pub_date) {
    if (auto parsed = parse_rfc3339(*release.pub_date); !parsed) {
      return std::unexpected("invalid publication date \"" + *release.pub_date + "\": " + parsed.error());
    }
  }
  if (release.platforms.empty()) return std::unexpected(std::string("no platform given"));

  std::optional<std::string> notes = release.notes;
  std::optional<std::string> pub_date = release.pub_date;
  std::optional<int> rollout = release.rollout;
  nlohmann::ordered_json platforms = nlohmann::ordered_json::object();
  if (existing) {
    auto current = update::read_manifest(*existing);
    // An unreadable feed stops the build even if the new release would have replaced it whole.
    if (!current) return std::unexpected("the existing feed is not a release manifest: " + current.error());
    if (current->version == version) {
      if (current->platforms) {
        for (const auto& [key, download] : *current->platforms) {
          platforms[key] = {{"url", download.url}, {"signature", download.signature}};
        }
      }
      if (!notes) notes = current->notes;
      // value() throws on anything but an object, hence the is_object() test before it. A missing
      // or non-string date counts as none, and the current time is used further down.
      if (!pub_date && existing->is_object() && existing->value("pub_date", json()).is_string()) {
        pub_date = (*existing)["pub_date"].get<std::string>();
      }
      // A platform added midway keeps the release to the share it was offered to.
      if (!rollout) rollout = current->rollout;
    }
  }

  for (const auto& entry : release.platforms) {
    if (auto key = check_platform_key(entry.platform); !key) return std::unexpected(key.error());
    auto url = check_download_url(entry.url, release.insecure);
    if (!url) return std::unexpected(url.error());
    auto comment = trusted_comment_of(entry.signature_file);
    if (!comment) return std::unexpected(entry.platform + ": " + comment.error());
    if (auto bound = update::check_signed_release(*comment, version, entry.platform, true); !bound) {
      return std::unexpected(entry.platform + ": " + bound.error());
    }
    // Replaces an entry carried over from the existing feed; if a key is given twice, the later
    // one stays.
    platforms[entry.platform] = {{"url", *url}, {"signature", base64_encode(entry.signature_file)}};
  }

  nlohmann::ordered_json manifest = {{"version", *version_text}};
  if (notes) manifest["notes"] = *notes;
  manifest["pub_date"] = pub_date ? *pub_date : utc_now_rfc3339();
  if (rollout) manifest["rollout"] = *rollout;
  manifest["platforms"] = platforms;
  return manifest;
}

}  // namespace tsy::release
