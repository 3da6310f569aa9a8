/*
 * Decodes bytes as UTF-8 and builds escaped, repaired, trimmed or labelled strings from them.
 * Decoding goes through next_code_point, which moves a byte index forward by at least one byte a
 * call and returns nothing for a malformed prefix; its callers read that as U+FFFD, so the text
 * they re-encode is valid UTF-8 whatever came in. debug_variant and illegal_transition only join
 * their arguments as given, so quoting a value is up to the caller.
 */
#include "util/text_form.h"

#include <cstdio>

namespace tsy {
namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point and advances `i`, or returns
// nullopt and advances past the maximal invalid prefix (one U+FFFD per such prefix).
std::optional<char32_t> next_code_point(std::string_view s, size_t& i) {
  // The caller must keep i below s.size(), because the lead byte is read without a check.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  int length;
  char32_t cp;
  // Bounds for the next continuation byte, narrowed only for the first one: E0 and F0 raise lo to
  // refuse overlong forms, ED lowers hi to refuse surrogates, and F4 lowers it to stay within
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5 and above cannot start a sequence, so it is skipped
    // alone.
    ++i;
    return std::nullopt;
  }
  size_t k = i + 1;
  for (int n = 1; n < length; ++n, ++k) {
    // The offending byte stays unread because it may start the next character: E2 82 41 gives one
    // U+FFFD for the first two bytes, then "A".
    if (k >= s.size() || byte(k) < lo || byte(k) > hi) {
      i = k;
      return std::nullopt;
    }
    // Six more bits a step: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (byte(k) & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  i = k;
  return cp;
}

// Does not check for surrogates or values above U+10FFFF; the callers pass only decoded code
// points or U+FFFD. Example: U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

template <class Visit>
void for_each_code_point(std::string_view text, Visit visit) {
  for (size_t i = 0; i < text.size();) visit(next_code_point(text, i).value_or(U'\uFFFD'));
}

std::string hex(char32_t value, const char* format) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned>(value));
  return buffer;
}

// Printable in the sense of the debug form: a graphic character (letters, marks, numbers,
// punctuation, symbols, space separators). Escaped are controls, every format character
// (invisible, and the bidirectional ones can reorder the text around them), the line and
// paragraph separators, private-use characters and noncharacters. Unassigned code points
// are not told apart; that would need the full Unicode tables.
bool is_printable(char32_t cp) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kNotPrintable[] = {
      {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
      {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
      {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The mask drops the plane and the lowest bit, so 0x1FFFF and 0x1FFFE both give 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+FFFE, U+FFFF in every plane
  for (const Range& range : kNotPrintable) {
    if (cp >= range.first && cp <= range.last) return false;
  }
  return true;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for_each_code_point(bytes, [&](char32_t cp) { append_utf8(out, cp); });
  return out;
}

std::string json_string_literal(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for_each_code_point(text, [&](char32_t cp) {
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp < 0x20) {
          out += hex(cp, "\\u%04x");
        } else {
          append_utf8(out, cp);
        }
    }
  });
  out += '"';
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for_each_code_point(text, [&](char32_t cp) {
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_printable(cp)) {
          append_utf8(out, cp);
        } else {
          out += hex(cp, "\\u{%x}");
        }
    }
  });
  out += '"';
  return out;
}

std::string debug_variant(std::string_view name,
                          const std::vector<std::pair<std::string_view, std::string>>& fields) {
  std::string out(name);
  if (fields.empty()) return out;
  out += " { ";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i].first;
    out += ": ";
    out += fields[i].second;
  }
  out += " }";
  return out;
}

std::string illegal_transition(std::string_view state, std::string_view event) {
  std::string out = "illegal transition: ";
  out += state;
  out += " received ";
  out += event;
  return out;
}

std::string bracketed_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    // Quoting keeps a comma or quote inside an item from reading as a separator.
    out += debug_quote(items[i]);
  }
  out += "]";
  return out;
}

namespace {

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

// Scans forward once, keeping the start of the first visible character and the end of the latest
// one: " a b " gives begin 1 and end 4, so "a b". The result points into the caller's text and
// must not outlive it.
std::string_view trim_white_space(std::string_view text) {
  size_t begin = std::string_view::npos, end = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    // A malformed sequence reads as U+FFFD, which is no white space.
    if (!is_white_space(next_code_point(text, i).value_or(U'\uFFFD'))) {
      if (begin == std::string_view::npos) begin = start;
      end = i;
    }
  }
  return begin == std::string_view::npos ? std::string_view() : text.substr(begin, end - begin);
}

}  // namespace tsy
