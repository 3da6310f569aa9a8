// Signing a release package the way the program checks it: a minisign signature file over
// the BLAKE2b-512 digest of the package ("ED"), with a trusted comment that binds it to a
// release version and a platform key. Any thread may call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "release/keys.h"

namespace tsy::release {

// The release version as the feed reads it: leading "v" characters dropped, then a
// semantic version; returned in its normalised text form.
std::expected<std::string, std::string> normalise_version(std::string_view text);

// A platform key such as "linux-x86_64" or "linux-x86_64-deb": letters, digits, '-', '_', '.'.
std::expected<void, std::string> check_platform_key(std::string_view key);

// "timestamp:<unix seconds>\tfile:<file name>\tversion:<version>\tplatform:<platform>".
// The file name must not hold a tab or a line break.
std::expected<std::string, std::string> release_comment(std::int64_t unix_seconds, std::string_view file_name,
                                                        std::string_view version, std::string_view platform);

// The whole signature file for the package at `package`: an untrusted comment, the
// signature line, "trusted comment: " + `trusted_comment`, and the global signature over
// the signature and the trusted comment. The package is read in pieces.
std::expected<std::string, std::string> sign_file(const KeyPair& keys, const std::filesystem::path& package,
                                                  std::string_view trusted_comment);

// The trusted comment of a signature file (its third line, after "trusted comment: ").
std::expected<std::string, std::string> trusted_comment_of(std::string_view signature_file);

}  // namespace tsy::release
