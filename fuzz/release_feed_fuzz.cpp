// libFuzzer target for the release feed: the bytes are a response body, read as the update
// client reads it (JSON without exceptions, then the manifest), and the download is chosen
// for a few platforms. A crash, a sanitizer report or a broken invariant (abort) is a finding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "update/client/release_feed.h"
#include "util/url.h"

namespace {

using tsy::update::PlatformValues;

// Every download URL the reader keeps is already serialised: parsing it again gives it back.
void check_url(const std::string& text) {
  auto url = tsy::Url::parse(text);
  if (!url || url->href() != text) std::abort();
}

void check_choice(const tsy::update::ReleaseManifest& manifest, const PlatformValues& platform) {
  const auto candidates = tsy::update::candidate_keys(platform);
  const auto chosen = tsy::update::choose_download(manifest, candidates);
  if (!manifest.platforms) {
    if (!chosen || chosen->platform_key != candidates.front() || chosen->download.url != *manifest.url ||
        chosen->download.signature != *manifest.signature) {
      std::abort();
    }
    return;
  }
  // The first candidate present wins; none present is a failure with a message.
  for (const auto& key : candidates) {
    const auto found = manifest.platforms->find(key);
    if (found == manifest.platforms->end()) continue;
    if (!chosen || chosen->platform_key != key || chosen->download.url != found->second.url ||
        chosen->download.signature != found->second.signature) {
      std::abort();
    }
    return;
  }
  if (chosen || chosen.error().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded()) return 0;
  const auto manifest = tsy::update::read_manifest(document);
  if (!manifest) {
    if (manifest.error().empty()) std::abort();
    return 0;
  }
  // Without "platforms" the reader guarantees the top-level url and signature.
  if (!manifest->platforms && (!manifest->url || !manifest->signature)) std::abort();
  if (manifest->url) check_url(*manifest->url);
  if (manifest->platforms) {
    for (const auto& [key, download] : *manifest->platforms) check_url(download.url);
  }
  auto version = tsy::Version::parse(manifest->version.to_string());
  if (!version || *version != manifest->version) std::abort();

  for (const PlatformValues& platform : {PlatformValues{"linux", "x86_64", "deb"},
                                         PlatformValues{"windows", "x86_64", "nsis"},
                                         PlatformValues{"linux", "x86_64", "unknown"}}) {
    check_choice(*manifest, platform);
  }
  return 0;
}
