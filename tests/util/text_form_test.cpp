/*
 * Checks the exact text of the debug and JSON formatters, comparing whole strings so that a change
 * in spacing, quoting or escaping shows. Quoting runs over tables of byte strings. The composed
 * forms feed one formatter's result into the next: a string is quoted, becomes a field of a
 * variant, and the finished variant goes into a refusal message.
 */
#include "util/text_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tsy {
namespace {

using Cases = std::vector<std::pair<std::string, std::string>>;

TEST(DebugQuote, EscapeClasses) {
  const Cases cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"'", R"("'")"},  // single quotes stay
      // Other non-printables as \u{hex} with lower-case digits and no padding.
      {"bell\x07", R"("bell\u{7}")"},
      {"\x1B[0m", R"("\u{1b}[0m")"},
      {"\x7F", R"("\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},                  // U+0085 next line
      {"zero\xE2\x80\x8Bwidth", R"("zero\u{200b}width")"},  // U+200B
      {"\xE2\x80\xAE", R"("\u{202e}")"},            // U+202E right-to-left override
      {"\xEF\xBB\xBF", R"("\u{feff}")"},            // U+FEFF
      {"a\xE2\x81\xA7" "b\xE2\x81\xA9", R"("a\u{2067}b\u{2069}")"},  // bidi isolates
      {"\xD8\x9C", R"("\u{61c}")"},                  // U+061C Arabic letter mark
      {"\xE2\x80\xA8", R"("\u{2028}")"},            // line separator
      {"\xEE\x80\x80", R"("\u{e000}")"},            // private use
      {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},     // noncharacter, private-use plane
      {"\xEF\xBF\xBE", R"("\u{fffe}")"},            // noncharacter
      {"\xF3\xA0\x80\x81", R"("\u{e0001}")"},      // language tag
      // Printable non-ASCII stays as UTF-8, space separators and U+FFFD included.
      {"a\xC2\xA0" "b\xE3\x80\x80\xEF\xBF\xBD", "\"a\xC2\xA0" "b\xE3\x80\x80\xEF\xBF\xBD\""},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
      // Bytes that are not UTF-8 become U+FFFD.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quote(text), quoted) << text;
}

TEST(DebugForms, VariantOptionalAndList) {
  EXPECT_EQ(debug_variant("Checking"), "Checking");
  // Field values are written in as given, so a string goes through debug_quote first, while a
  // number such as 0 is passed bare.
  EXPECT_EQ(debug_variant("Failed", {{"reason", debug_quote("boom")}}), R"(Failed { reason: "boom" })");
  EXPECT_EQ(debug_variant("Downloading", {{"version", debug_quote("1.4.0")},
                                          {"downloaded", "0"},
                                          {"total", debug_optional(std::nullopt)}}),
            R"(Downloading { version: "1.4.0", downloaded: 0, total: None })");
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional(0), "Some(0)");
  // 2^64 - 1, the largest 64-bit unsigned value, which a signed conversion on the way would print
  // as -1.
  EXPECT_EQ(debug_optional(18446744073709551615ull), "Some(18446744073709551615)");

  EXPECT_EQ(bracketed_list({}), "[]");
  EXPECT_EQ(bracketed_list({"windows-x86_64"}), R"(["windows-x86_64"])");
  // The longer name stays first although it would sort second: the list keeps the caller's order.
  EXPECT_EQ(bracketed_list({"windows-x86_64-nsis", "windows-x86_64"}),
            R"(["windows-x86_64-nsis", "windows-x86_64"])");
  // The list quotes and escapes its items itself, so they are passed raw, unlike the fields of
  // debug_variant.
  EXPECT_EQ(bracketed_list({"a\"b"}), R"(["a\"b"])");
}

TEST(DebugForms, RefusalOfServedWhileReady) {
  const std::string state = debug_variant("Ready", {{"url", debug_quote("http://127.0.0.1:1/")}});
  const std::string event = debug_variant("Served", {{"url", debug_quote("http://127.0.0.1:2/")}});
  EXPECT_EQ(illegal_transition(state, event),
            R"(illegal transition: Ready { url: "http://127.0.0.1:1/" } received Served { url: "http://127.0.0.1:2/" })");
  EXPECT_EQ(illegal_transition("Checking", "Check"), "illegal transition: Checking received Check");
}

TEST(JsonStringLiteral, EscapeClasses) {
  const Cases cases = {
      {"", R"("")"},
      {"say \"hi\" C:\\dir", R"("say \"hi\" C:\\dir")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x07\x0B\x1B\x1F", R"("\u0001\u0007\u000b\u001b\u001f")"},
      // Solidus, DEL and non-ASCII are written as they are.
      {"a/b\x7F", "\"a/b\x7F\""},
      {"caf\xC3\xA9 \xE2\x80\x8B \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x80\x8B \xF0\x9F\x98\x80\""},
      // Invalid UTF-8 (stray continuation, truncated sequence, overlong form, surrogate,
      // beyond U+10FFFF) is replaced, one U+FFFD per maximal invalid prefix.
      {"a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"a\xE6\x97z", "\"a\xEF\xBF\xBDz\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"end\xF0\x9F\x98", "\"end\xEF\xBF\xBD\""},
  };
  for (const auto& [text, literal] : cases) EXPECT_EQ(json_string_literal(text), literal) << text;
}

TEST(Utf8Lossy, KeepsValidAndReplacesInvalid) {
  EXPECT_EQ(utf8_lossy("plain \xC3\xA9\xF0\x9F\x98\x80"), "plain \xC3\xA9\xF0\x9F\x98\x80");
  // FE can start no sequence and C3 lacks its second byte, so each becomes one U+FFFD and the a
  // between them survives.
  EXPECT_EQ(utf8_lossy("\xFE" "a\xC3"), "\xEF\xBF\xBD" "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tsy
