// minisign signature check of a downloaded package against the configured public key.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tsy::update {

// `pubkey_text` and `signature_text` are base64 of the whole public-key file and of the
// whole signature file. Checks, in order: both texts' encoding and format, the algorithms,
// the key ids, then the signature over `data` ("Ed") or over its BLAKE2b-512 digest ("ED"),
// then the global signature over the signature and the trusted comment.
std::expected<void, std::string> verify_signature(std::string_view data, std::string_view pubkey_text,
                                                  std::string_view signature_text);

}  // namespace tsy::update
