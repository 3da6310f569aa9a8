// Standard padded base64 decoding with the exact error texts of the signature check.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tsy {

// Errors: "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {i}.", "Invalid padding".
std::expected<std::string, std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace tsy
