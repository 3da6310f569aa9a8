#include "util/url_host.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "util/text_form.h"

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

struct Idn2Free {
  void operator()(char* p) const { idn2_free(p); }
};

// The four code points whose mapping differs between transitional and non-transitional
// UTS #46 processing: U+00DF, U+03C2, U+200C and U+200D.
bool has_deviation_character(std::string_view domain) {
  for (std::string_view deviation : {"\xC3\x9F", "\xCF\x82", "\xE2\x80\x8C", "\xE2\x80\x8D"}) {
    if (domain.find(deviation) != std::string_view::npos) return true;
  }
  return false;
}

// UTS #46 ToASCII, non-transitional, without the STD3 and DNS length rules.
std::expected<std::string, std::string> domain_to_ascii(std::string domain) {
  bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // Mapping leaves nothing but case to change in plain ASCII; "xn--" labels pass as
    // they are.
    std::transform(domain.begin(), domain.end(), domain.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return domain;
  }
  std::unique_ptr<char, Idn2Free> out;
  auto to_ascii = [&](int flags) {
    char* raw = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &raw, flags);
    out.reset(raw);
    return rc;
  };
  int rc = to_ascii(IDN2_NONTRANSITIONAL);
  // libidn2's non-transitional mode adds IDNA2008's code point rules, refusing symbols such
  // as U+2603 that UTS #46 accepts. Its transitional mode checks UTS #46 validity instead
  // (though not the bidi rule) and maps the same way when no deviation character is
  // present, so it decides those names. libidn2 also holds every non-ASCII name to the DNS
  // length limits and to IDNA2008's hyphen rules ("-x", "ab--x"); such names are refused.
  if ((rc == IDN2_DISALLOWED || rc == IDN2_CONTEXTO || rc == IDN2_CONTEXTO_NO_RULE) &&
      !has_deviation_character(domain)) {
    rc = to_ascii(IDN2_TRANSITIONAL);
  }
  if (rc != IDN2_OK || !out || !*out) return fail(kInvalidIdn);
  return std::string(out.get());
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
  std::string domain = percent_decode(input);
  if (std::any_of(domain.begin(), domain.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    domain = utf8_lossy(domain);
  }
  // Mapping never removes these, so the answer is known before asking the IDNA library
  // (which reads a NUL-terminated string).
  if (std::any_of(domain.begin(), domain.end(),
                  [](unsigned char c) { return c < 0x80 && is_forbidden_domain(c); })) {
    return fail(kInvalidDomainCharacter);
  }
  auto ascii = domain_to_ascii(std::move(domain));
  if (!ascii) return ascii;
  if (std::any_of(ascii->begin(), ascii->end(), [](unsigned char c) { return is_forbidden_domain(c); })) {
    return fail(kInvalidDomainCharacter);
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace tsy::url_detail
