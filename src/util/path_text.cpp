/*
 * Converts paths to and from UTF-8 text, choosing the code at compile time by the path's native
 * character type. Where that is char, names are bytes: path_text passes them through utf8_lossy,
 * while path_argument and path_from_text keep them unchanged. Otherwise names are UTF-16 and ICU
 * converts them in both directions, putting U+FFFD for ill-formed parts.
 */
#include "util/path_text.h"

#include <unicode/ustring.h>

#include <type_traits>

#include "util/text_form.h"

namespace tsy {
namespace {

// Windows keeps names in UTF-16, ICU's own form: its converters do the work.
template <typename Char>
std::string utf16_to_utf8(std::basic_string_view<Char> wide) {
  const auto* units = reinterpret_cast<const UChar*>(wide.data());
  const auto length = static_cast<std::int32_t>(wide.size());
  std::int32_t size = 0;
  UErrorCode status = U_ZERO_ERROR;
  // This call only measures: without a buffer ICU reports an overflow but still sets size. The
  // status must be reset afterwards, since ICU functions return at once when handed a failure.
  u_strToUTF8WithSub(nullptr, 0, &size, units, length, 0xFFFD, nullptr, &status);
  std::string text(static_cast<size_t>(size), '\0');
  status = U_ZERO_ERROR;
  // The exactly filled buffer leaves no room for a terminator; ICU reports that as a warning,
  // which U_SUCCESS accepts.
  u_strToUTF8WithSub(text.data(), size, &size, units, length, 0xFFFD, nullptr, &status);
  return U_SUCCESS(status) ? text : std::string();
}

std::u16string utf8_to_utf16(std::string_view text) {
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t size = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(nullptr, 0, &size, text.data(), length, 0xFFFD, nullptr, &status);
  std::u16string wide(static_cast<size_t>(size), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), size, &size, text.data(), length, 0xFFFD, nullptr, &status);
  return U_SUCCESS(status) ? wide : std::u16string();
}

// Templates, so that each platform compiles only its own branch.
template <typename Char>
std::string native_text(const std::basic_string<Char>& native) {
  if constexpr (std::is_same_v<Char, char>) {
    return utf8_lossy(native);
  } else {
    static_assert(sizeof(Char) == sizeof(UChar), "names in UTF-16");
    return utf16_to_utf8(std::basic_string_view<Char>(native));
  }
}

template <typename Char>
std::string native_bytes(const std::basic_string<Char>& native) {
  if constexpr (std::is_same_v<Char, char>) {
    return native;
  } else {
    return native_text(native);
  }
}

template <typename Char>
std::basic_string<Char> native_name(std::string_view text) {
  if constexpr (std::is_same_v<Char, char>) {
    return std::string(text);
  } else {
    const std::u16string wide = utf8_to_utf16(text);
    // Copied unit by unit, since Char and char16_t are distinct types even when both hold 16 bits.
    return std::basic_string<Char>(wide.begin(), wide.end());
  }
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return native_text(path.native()); }

std::string path_argument(const std::filesystem::path& path) { return native_bytes(path.native()); }

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(native_name<std::filesystem::path::value_type>(text));
}

}  // namespace tsy
