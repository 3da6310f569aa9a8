/*
 * Converts between bytes and base64 text through one alphabet: encoding indexes it directly,
 * decoding uses a 256-entry reverse table built from it at compile time. Decoding checks symbols,
 * length and padding before it builds output, so its later loops look symbols up without testing
 * them again. Both directions work in 24-bit groups, three bytes against four symbols, and treat a
 * shorter last group separately.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

namespace tsy {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  // Bytes outside the alphabet keep kInvalid, which no 6-bit value (0 to 63) can equal.
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = make_decode_table();

std::string symbol_error(std::string_view kind, unsigned char byte, size_t offset) {
  return std::string(kind) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  // Empty or all-padding text gives 0 symbols, so "====" fails the padding check below with 4
  // against 0, while empty text passes.
  const size_t last_symbol = text.find_last_not_of('=');
  const size_t symbols = last_symbol == std::string_view::npos ? 0 : last_symbol + 1;
  const size_t padding = text.size() - symbols;

  for (size_t i = 0; i < symbols; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (kDecode[byte] == kInvalid) return std::unexpected(symbol_error("Invalid symbol", byte, i));
  }
  const size_t tail = symbols % 4;  // symbols of the last, partial group
  if (tail == 1) return std::unexpected("Invalid input length: " + std::to_string(symbols));
  // Tail 2 needs two '=', tail 3 needs one; the outer % 4 turns the 4 of a full group into 0.
  if (padding != (4 - tail) % 4) return std::unexpected(std::string("Invalid padding"));

  std::string out;
  out.reserve(symbols / 4 * 3 + (tail ? tail - 1 : 0));
  auto value = [&](size_t i) -> std::uint32_t { return kDecode[static_cast<unsigned char>(text[i])]; };
  size_t i = 0;
  for (; i + 4 <= symbols; i += 4) {
    const std::uint32_t group = value(i) << 18 | value(i + 1) << 12 | value(i + 2) << 6 | value(i + 3);
    out += static_cast<char>(group >> 16);
    out += static_cast<char>(group >> 8 & 0xFF);
    out += static_cast<char>(group & 0xFF);
  }
  if (tail != 0) {
    // Two symbols carry one byte and 4 unused bits, three carry two bytes and 2 unused bits.
    const size_t last = symbols - 1;
    const std::uint32_t unused_mask = tail == 2 ? 0x0F : 0x03;
    if (value(last) & unused_mask) {
      return std::unexpected(
          symbol_error("Invalid last symbol", static_cast<unsigned char>(text[last]), last));
    }
    // "QQ==" gives 16 << 18 | 16 << 12, whose top byte is 65, 'A'.
    std::uint32_t group = value(i) << 18 | value(i + 1) << 12;
    if (tail == 3) group |= value(i + 2) << 6;
    out += static_cast<char>(group >> 16);
    if (tail == 3) out += static_cast<char>(group >> 8 & 0xFF);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto byte = [&](size_t i) -> std::uint32_t { return static_cast<unsigned char>(bytes[i]); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[group >> 18];
    out += kAlphabet[group >> 12 & 0x3F];
    out += kAlphabet[group >> 6 & 0x3F];
    out += kAlphabet[group & 0x3F];
  }
  const size_t rest = bytes.size() - i;
  // One left-over byte gives two symbols and "==", two give three symbols and one '='. The unused
  // low bits are zero, as the decoder's last-symbol check demands.
  if (rest != 0) {
    std::uint32_t group = byte(i) << 16;
    if (rest == 2) group |= byte(i + 1) << 8;
    out += kAlphabet[group >> 18];
    out += kAlphabet[group >> 12 & 0x3F];
    out += rest == 2 ? kAlphabet[group >> 6 & 0x3F] : '=';
    out += '=';
  }
  return out;
}

}  // namespace tsy
