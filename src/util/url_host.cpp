#include "util/url_host.h"

#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace tsy::url_detail {
namespace {

constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInvalidIdn = "invalid international domain name";

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_forbidden_host(unsigned char c) {
  constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv6 ----

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  int best = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) best = i, best_length = j - i;
    i = j;
  }
  std::string out = "[";
  constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (address[i] >> shift) & 0xF;
      if (leading && digit == 0 && shift != 0) continue;
      leading = false;
      out += kHex[digit];
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::expected<std::string, std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(kInvalidIpv6);
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail(kInvalidIpv6);
    if (at(p) == ':') {
      if (compress) return fail(kInvalidIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && hex_value(at(p)) >= 0) {
      value = value * 16 + hex_value(at(p));
      ++p, ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0 || piece > 6) return fail(kInvalidIpv6);
      p -= length;
      int numbers_seen = 0;
      while (at(p) != -1) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return fail(kInvalidIpv6);
          ++p;
        }
        if (!is_digit(at(p))) return fail(kInvalidIpv6);
        std::optional<unsigned> number;
        while (is_digit(at(p))) {
          unsigned digit = at(p) - '0';
          if (!number) {
            number = digit;
          } else if (*number == 0) {
            return fail(kInvalidIpv6);
          } else {
            number = *number * 10 + digit;
          }
          if (*number > 255) return fail(kInvalidIpv6);
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *number);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail(kInvalidIpv6);
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return fail(kInvalidIpv6);
    } else if (at(p) != -1) {
      return fail(kInvalidIpv6);
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    int swaps = piece - *compress;
    for (piece = 7; piece != 0 && swaps > 0; --piece, --swaps) {
      std::swap(address[piece], address[*compress + swaps - 1]);
    }
  } else if (piece != 8) {
    return fail(kInvalidIpv6);
  }
  return serialize_ipv6(address);
}

// ---- IPv4 ----

// Values are saturated here: anything this large fails every range check.
constexpr std::uint64_t kTooBig = std::uint64_t{1} << 33;

// One dotted part: decimal, "0x" hexadecimal or "0" octal; "0x" alone is zero.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = hex_value(static_cast<unsigned char>(c));
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = std::min(value * radix + digit, kTooBig);
  }
  return value;
}

// Whether the last label (ignoring one trailing dot) reads as a number, which makes the
// whole host an IPv4 address or a failure.
bool ends_in_number(std::string_view domain) {
  if (domain.empty()) return false;
  if (domain.back() == '.') domain.remove_suffix(1);
  std::string_view last = domain.substr(domain.rfind('.') + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view input) {
  if (!input.empty() && input.back() == '.') input.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  size_t count = 0;
  for (size_t start = 0;;) {
    size_t dot = input.find('.', start);
    if (count == numbers.size()) return fail(kInvalidIpv4);
    auto number = parse_ipv4_number(input.substr(start, dot - start));
    if (!number) return fail(kInvalidIpv4);
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return fail(kInvalidIpv4);
  }
  std::uint64_t address = numbers[count - 1];
  if (address >= (std::uint64_t{1} << (8 * (5 - count)))) return fail(kInvalidIpv4);
  for (size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// ---- domains ----

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    int high = i + 2 < input.size() ? hex_value(static_cast<unsigned char>(input[i + 1])) : -1;
    int low = i + 2 < input.size() ? hex_value(static_cast<unsigned char>(input[i + 2])) : -1;
    if (input[i] == '%' && high >= 0 && low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// Code points whose UTS #46 mapping changed after Unicode 15.0, the version of Debian 12's
// ICU (72): each maps to `target + (c - first)`, or to nothing when `target` is 0. These
// are the entries of the Unicode 17.0 IdnaMappingTable that ICU 72 maps differently and
// whose result ICU 72 accepts; characters new since 15.0 stay refused as unassigned.
struct Remap {
  char32_t first, last, target;
};
constexpr Remap kNewerMappings[] = {
    {0x04C0, 0x04C0, 0x04CF},   {0x10A0, 0x10C5, 0x2D00},    {0x115F, 0x1160, 0},
    {0x17B4, 0x17B5, 0},        {0x180E, 0x180E, 0},         {0x1E9E, 0x1E9E, 0x00DF},
    {0x2061, 0x2063, 0},        {0x206A, 0x206F, 0},         {0x2132, 0x2132, 0x214E},
    {0x2183, 0x2183, 0x2184},   {0x3164, 0x3164, 0},         {0xA7CB, 0xA7CB, 0x0264},
    {0xA7D2, 0xA7D2, 0xA7D3},   {0xA7D4, 0xA7D4, 0xA7D5},    {0xA7DC, 0xA7DC, 0x019B},
    {0xA7F1, 0xA7F1, 0x0073},   {0xFFA0, 0xFFA0, 0},         {0x1CCD6, 0x1CCEF, 0x0061},
    {0x1CCF0, 0x1CCF9, 0x0030}, {0x1D173, 0x1D17A, 0},       {0x2F868, 0x2F868, 0x36FC},
    {0x2F874, 0x2F874, 0x5F53}, {0x2F91F, 0x2F91F, 0x243AB}, {0x2F95F, 0x2F95F, 0x7AEE},
    {0x2F9BF, 0x2F9BF, 0x45D7},
};

// Whether a label of the lower-cased ASCII `domain` starts with the Punycode prefix.
bool has_punycode_label(std::string_view domain) {
  for (size_t start = 0; start <= domain.size();) {
    const size_t end = std::min(domain.find('.', start), domain.size());
    if (domain.substr(start, end - start).starts_with("xn--")) return true;
    start = end + 1;
  }
  return false;
}

// Applies kNewerMappings to UTF-8 text; ill-formed sequences become U+FFFD.
std::string apply_newer_mappings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (c < 0) c = 0xFFFD;
    auto remap = std::ranges::lower_bound(kNewerMappings, static_cast<char32_t>(c), {}, &Remap::last);
    if (remap != std::end(kNewerMappings) && static_cast<char32_t>(c) >= remap->first) {
      if (remap->target == 0) continue;
      c = static_cast<UChar32>(remap->target + (static_cast<char32_t>(c) - remap->first));
    }
    char bytes[U8_MAX_LENGTH];
    std::int32_t size = 0;
    U8_APPEND_UNSAFE(bytes, size, c);
    out.append(bytes, static_cast<size_t>(size));
  }
  return out;
}

// Whether a Punycode label of the ASCII `domain` decodes to a label that itself begins with
// "xn--". Unicode 15.1 made that invalid where hyphens are not checked, as URLs have it;
// ICU 72 predates the rule.
bool decodes_to_punycode_prefix(const UIDNA* idna, std::string_view domain) {
  for (size_t start = 0; start <= domain.size();) {
    const size_t end = std::min(domain.find('.', start), domain.size());
    const std::string_view label = domain.substr(start, end - start);
    start = end + 1;
    if (!label.starts_with("xn--")) continue;
    // Four bytes of UTF-8 at most for each character of the label.
    std::string decoded(label.size() * 4, '\0');
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length =
        uidna_labelToUnicodeUTF8(idna, label.data(), static_cast<std::int32_t>(label.size()), decoded.data(),
                                 static_cast<std::int32_t>(decoded.size()), &info, &status);
    if (U_FAILURE(status) || length < 4) continue;
    if (std::string_view(decoded.data(), 4) == "xn--") return true;
  }
  return false;
}

// Domain to ASCII as URLs have it: UTS #46 non-transitional processing with the bidi and
// joiner checks, without the STD3 rules (forbidden code points are checked afterwards);
// the hyphen and DNS length errors are ignored, as browsers do. A name of nothing but
// ASCII is only lower-cased, unless a label claims to be Punycode ("xn--"): such a label is
// decoded and validated like any other, so a broken one fails.
std::expected<std::string, std::string> domain_to_ascii(std::string domain) {
  if (std::all_of(domain.begin(), domain.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::transform(domain.begin(), domain.end(), domain.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    if (!has_punycode_label(domain)) return domain;
  }
  // Opened once and never closed: the instance is immutable and may be used by several
  // threads at once, including threads still parsing while the process exits.
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened =
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  if (!idna) return fail("international domain names unavailable (ICU data missing)");
  // ICU counts in int32_t; leave room for mapping to lengthen the name.
  constexpr size_t kLongestName = std::numeric_limits<std::int32_t>::max() / 4;
  if (domain.size() > kLongestName) return fail(kInvalidIdn);
  const std::string mapped = apply_newer_mappings(domain);
  constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // The first call usually fits; when not, it reports the exact size for the second.
  std::string out(mapped.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length =
        uidna_nameToASCII_UTF8(idna, mapped.data(), static_cast<std::int32_t>(mapped.size()), out.data(),
                               static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<size_t>(length));
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0 || length <= 0) return fail(kInvalidIdn);
    out.resize(static_cast<size_t>(length));
    if (decodes_to_punycode_prefix(idna, out)) return fail(kInvalidIdn);
    return out;
  }
  return fail(kInvalidIdn);
}

}  // namespace

std::expected<std::string, std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(kInvalidIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    std::string out;
    out.reserve(input.size());
    for (unsigned char c : input) {
      if (is_forbidden_host(c)) return fail("invalid host character");
      append_encoded(out, c, c < 0x20 || c > 0x7E);
    }
    return out;
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  if (std::any_of(ascii->begin(), ascii->end(), [](unsigned char c) { return is_forbidden_domain(c); })) {
    return fail(kInvalidDomainCharacter);
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace tsy::url_detail
