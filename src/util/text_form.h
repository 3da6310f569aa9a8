// Text forms the program owns: debug rendering for refusal texts, JSON string literals.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tsy {

// A string in debug form: double quotes, \" \\ \t \r \n \0, and \u{hex} (lower case) for other
// characters that are not printable: controls, format characters such as U+200B or the
// bidirectional overrides, line/paragraph separators, private use, noncharacters. Invalid
// UTF-8 is shown as U+FFFD.
std::string debug_quote(std::string_view text);
// Some(n) / None, n in decimal with its sign. Counts and sizes are unsigned 64-bit; other
// integers name their type: debug_optional<std::int32_t>(code).
template <std::integral T = std::uint64_t>
std::string debug_optional(std::optional<std::type_identity_t<T>> value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

// "Name" or "Name { field: value, field: value }"; values are already rendered.
std::string debug_variant(std::string_view name,
                          const std::vector<std::pair<std::string_view, std::string>>& fields = {});

// "illegal transition: {state} received {event}"
std::string illegal_transition(std::string_view state, std::string_view event);
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// RFC 8259 string literal: \" \\ \b \f \n \r \t, other controls as \u00xx (lower case),
// everything else unescaped. Invalid UTF-8 is replaced by U+FFFD.
std::string json_string_literal(std::string_view text);

// Replaces each invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` without Unicode white space (tab, line feed, no-break space, ...) at either end.
std::string_view trim_white_space(std::string_view text);

// "[\"a\", \"b\"]"
std::string bracketed_list(const std::vector<std::string>& items);

}  // namespace tsy
