/*
 * Checks each platform entry of a manifest against the package files in a local directory.
 * verify_release fails as a whole only when the manifest is refused or lists no platforms; a
 * problem with one entry is stored in its EntryCheck, and the loop goes on to the next.
 * check_entry runs the steps for one entry in order and stops at the first problem: file name,
 * Authenticode state, package contents, signature, then the release named in the trusted comment.
 */
#include "release/verify.h"

#include "release/authenticode.h"
#include "release/files.h"
#include "release/signing.h"
#include "update/client/release_feed.h"
#include "update/client/signature.h"
#include "util/base64.h"
#include "util/path_text.h"
#include "util/url.h"

namespace tsy::release {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape that is cut short or not hexadecimal is copied as it stands. "%41" gives 4 * 16 +
    // 1 = 65, the letter A, while a final "%4" stays two characters. Decoded output is not scanned
    // again, so "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The package's file name: the URL's last path segment, decoded; never a path elsewhere (on
// Windows a backslash or a drive letter would make it one).
std::expected<std::filesystem::path, std::string> package_name(const std::string& url_text) {
  auto url = Url::parse(url_text);
  if (!url) return std::unexpected("invalid URL: " + url.error());
  const std::string path = url->pathname();
  // The last segment is cut off before decoding, so an encoded slash stays inside the name and is
  // caught below: "a%2Fb" decodes to "a/b", whose filename() is only "b". A URL path ending in a
  // slash gives an empty name, which is refused as well.
  const std::string name = percent_decode(path.substr(path.rfind('/') + 1));
  const std::filesystem::path file = path_from_text(name);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos ||
      file != file.filename()) {
    return std::unexpected("the URL " + url_text + " does not end in a file name");
  }
  return file;
}

std::optional<std::string> check_entry(const std::string& platform, const update::PlatformDownload& download,
                                       const Version& version, std::string_view pubkey_text,
                                       const std::filesystem::path& dir, std::uint64_t max_package_size,
                                       std::optional<std::string>& authenticode) {
  auto name = package_name(download.url);
  if (!name) return name.error();
  if (platform.starts_with("windows")) {
    // No state leaves `authenticode` unset and the entry goes on to the remaining checks. The text
    // is stored before validity is tested, so the caller gets it even when the entry is refused
    // here.
    if (const auto state = authenticode_state(dir / *name)) {
      authenticode = state->text;
      if (!state->valid) return "its Authenticode signature is " + state->text;
    }
  }
  auto package = read_whole_file(dir / *name, max_package_size);
  if (!package) return package.error();
  if (auto verified = update::verify_signature(*package, pubkey_text, download.signature); !verified) {
    return verified.error();
  }
  // verify_signature has read the signature, so it is base64 of a signature file.
  auto comment = trusted_comment_of(base64_decode(download.signature).value_or(""));
  if (!comment) return comment.error();
  // Runs last because the comment can be relied on only once the signature has been verified. It
  // ties the package to this version and platform, so a correctly signed package of another
  // release is still reported.
  if (auto bound = update::check_signed_release(*comment, version, platform, true); !bound) return bound.error();
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<EntryCheck>, std::string> verify_release(const nlohmann::json& manifest,
                                                                   std::string_view pubkey_text,
                                                                   const std::filesystem::path& dir,
                                                                   std::uint64_t max_package_size) {
  auto release = update::read_manifest(manifest);
  if (!release) return std::unexpected("the manifest is not accepted: " + release.error());
  if (!release->platforms || release->platforms->empty()) {
    return std::unexpected(std::string("the manifest has no \"platforms\" entries to check"));
  }
  std::vector<EntryCheck> checks;
  for (const auto& [platform, download] : *release->platforms) {
    EntryCheck check{.platform = platform, .problem = std::nullopt, .authenticode = std::nullopt};
    check.problem = check_entry(platform, download, release->version, pubkey_text, dir, max_package_size,
                                check.authenticode);
    checks.push_back(std::move(check));
  }
  return checks;
}

}  // namespace tsy::release
