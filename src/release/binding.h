// The version binding of a signature: its trusted comment names the release version and the
// platform key the package was signed for, so a validly signed package cannot be offered
// under another release or platform. Pure; any thread may call.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/semver.h"

namespace tsy::release {

// The trusted comment's tab-separated "name:value" fields must include "version:" equal to
// `version` (leading "v" characters dropped, compared as versions) and "platform:" equal to
// `platform`. Fails with what differs, e.g. "signed for version 1.2.0, not 1.3.0".
std::expected<void, std::string> check_binding(std::string_view trusted_comment, const Version& version,
                                               std::string_view platform);

}  // namespace tsy::release
