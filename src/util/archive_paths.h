// Entry names of downloaded archives, judged before anything is written.
#pragma once

#include <string_view>

namespace tsy {

// True when `name` stays inside the extraction folder on every platform: not empty, not
// absolute, no backslash, no drive letter, no ".." component.
bool safe_entry_name(std::string_view name);

}  // namespace tsy
