// Standard base64 (RFC 4648 alphabet, '=' padding), as used for the minisign public key and
// signature texts. Pure functions; callable from any thread; safe on any input bytes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tsy {

// Decodes padded standard base64. No whitespace or other byte outside the alphabet is
// allowed. The input is split into its symbols and the run of '=' that ends it (the
// padding); checks run in this order and the first failure is returned:
//   1. "Invalid symbol {byte}, offset {i}." -- the first byte before the padding that is not
//      in the alphabet, with its decimal byte value and its index in the input. A '=' that
//      is followed by a symbol is reported here ("AA=A" -> "Invalid symbol 61, offset 2.").
//   2. "Invalid input length: {n}" -- n symbols (padding not counted) with n % 4 == 1, which
//      no byte string encodes to.
//   3. "Invalid padding" -- the padding is missing, too short or too long for the number of
//      symbols ("AA", "AA=", "AA===", "AAAA=", "====").
//   4. "Invalid last symbol {byte}, offset {i}." -- the last symbol carries bits that the
//      decoded bytes do not use (a non-canonical encoding such as "AB=="); decimal byte
//      value and index of that symbol.
// The empty input decodes to the empty string.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// Encodes with the standard alphabet and '=' padding.
std::string base64_encode(std::string_view bytes);

}  // namespace tsy
