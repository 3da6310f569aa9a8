// minisign signature check of a downloaded package against the configured public key, and
// the check that the signature names the release it was offered as.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/semver.h"

namespace tsy::update {

// BLAKE2b-512 of a package (crypto_generichash with 64 bytes of output), as prehashed
// ("ED") signatures sign it.
using PackageDigest = std::array<unsigned char, 64>;

// `pubkey_text` and `signature_text` are base64 of the whole public-key file and of the
// whole signature file. Checks, in order: both texts' encoding and format, the algorithms,
// the key ids, then the signature over `data` ("Ed") or over its BLAKE2b-512 digest ("ED"),
// then the global signature over the signature and the trusted comment.
// Returns the verified trusted comment (the text after "trusted comment: ").
std::expected<std::string, std::string> verify_signature(std::string_view data, std::string_view pubkey_text,
                                                         std::string_view signature_text);

// The same checks for a package stored in `file` whose digest was computed while it was
// written: an "ED" signature is checked against `digest`, an "Ed" one against the file
// mapped into memory (not read into the heap).
std::expected<std::string, std::string> verify_package_file(const std::filesystem::path& file,
                                                            const PackageDigest& digest, std::string_view pubkey_text,
                                                            std::string_view signature_text);

// Binds a verified signature to the offer. Splits `trusted_comment` into tab- or
// space-separated `key:value` fields; every `version:<v>` must equal `offered_version`
// (both read as semantic versions, a leading "v" dropped) and every `platform:<key>` must
// equal `offered_platform`. Without such a field the release is accepted, unless
// `require_bound` asks for both. Errors: "the signed version 0.0.9 does not match the
// offered version 99.0.0", "the signed platform linux-x86_64 does not match the offered
// platform linux-x86_64-deb", "the signature does not name the version (sign the package
// with `tsy-release sign`, …)", "the signature does not name the platform (…)"; the two
// last tell a publisher how to sign instead. Pure; any thread.
std::expected<void, std::string> check_signed_release(std::string_view trusted_comment,
                                                      const Version& offered_version,
                                                      std::string_view offered_platform, bool require_bound);

}  // namespace tsy::update
