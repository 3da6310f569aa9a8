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

// A path as an argument or environment value for another program: on Linux its bytes as
// they are, valid UTF-8 or not, so that the program finds the file; on Windows its UTF-8
// text, which the process spawner hands on as UTF-16.
std::string path_argument(const std::filesystem::path& path);

}  // namespace tsy
