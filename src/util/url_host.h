// Host parsing for the URL parser: domains (with IDNA), IPv4, IPv6 and opaque hosts.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tsy::url_detail {

// Parses the host text of a URL (between "//"/userinfo and port/path) into its serialised
// form: a lower-case ASCII domain, dotted IPv4, "[v6]" with the zero run compressed, or,
// for a non-special scheme (`opaque`), the percent-encoded opaque host. `input` must be
// valid UTF-8.
std::expected<std::string, std::string> parse_host(std::string_view input, bool opaque);

// Appends `byte` to `out`, as "%XX" when `encode` is set.
inline void append_encoded(std::string& out, unsigned char byte, bool encode) {
  if (!encode) {
    out += static_cast<char>(byte);
    return;
  }
  constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

}  // namespace tsy::url_detail
