// Entry names of downloaded archives, judged before anything is written; how an unpacking
// that was asked to stop ends.
#pragma once

#include <string_view>

namespace tsy {

// True when `name` stays inside the extraction folder on every platform: not empty, not
// absolute, no backslash, no drive letter, no ".." component.
bool safe_entry_name(std::string_view name);

// The failure of an unpacking ended by a stop request; callers tell a stop by their token.
inline constexpr const char* kUnpackStopped = "the unpacking was stopped";

}  // namespace tsy
