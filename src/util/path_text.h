// Paths as UTF-8 text, on every platform. On Windows a path's narrow forms (string(), a
// path made from std::string) use the ANSI code page, and fail on names it cannot hold: text
// crosses to and from paths only through these.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tsy {

// Ill-formed parts (invalid UTF-8 on Linux, unpaired surrogates on Windows) become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Invalid UTF-8 becomes U+FFFD on Windows; on Linux the bytes are the name.
std::filesystem::path path_from_text(std::string_view text);

}  // namespace tsy
