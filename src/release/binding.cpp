/*
 * Looks up two fields in a signature's trusted comment and compares them with the release at hand,
 * version first, then platform, stopping at the first that is absent or differs. field does the
 * lookup and check_binding words the error.
 */
#include "release/binding.h"

#include <optional>

namespace tsy::release {
namespace {

// For the name "version", the item "version:1.2.0" gives "1.2.0", while "versions:1" is passed
// over because the colon must directly follow the name. The first match wins, and a bare
// "version:" gives an empty view, not nullopt. The view points into `comment`.
std::optional<std::string_view> field(std::string_view comment, std::string_view name) {
  while (!comment.empty()) {
    const size_t end = comment.find('\t');
    const std::string_view item = comment.substr(0, end);
    if (item.size() > name.size() && item.starts_with(name) && item[name.size()] == ':') {
      return item.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> check_binding(std::string_view trusted_comment, const Version& version,
                                               std::string_view platform) {
  const auto signed_version = field(trusted_comment, "version");
  if (!signed_version) return std::unexpected(std::string("the signature names no version"));
  const auto parsed = Version::parse(strip_leading_v(*signed_version));
  if (!parsed || *parsed != version) {
    return std::unexpected("signed for version " + std::string(*signed_version) + ", not " +
                           version.to_string());
  }
  const auto signed_platform = field(trusted_comment, "platform");
  if (!signed_platform) return std::unexpected(std::string("the signature names no platform"));
  if (*signed_platform != platform) {
    return std::unexpected("signed for platform " + std::string(*signed_platform) + ", not " +
                           std::string(platform));
  }
  return {};
}

}  // namespace tsy::release
