// Whole-file reads with a size bound, and files replaced atomically. Messages name the path
// as UTF-8 text. Any thread may call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace tsy::release {

// The whole file; fails with "<path>: <reason>" when it cannot be read or is larger than
// `max_size` bytes.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path,
                                                        std::uint64_t max_size);

// Writes `bytes` to `path` with platform::replace_file (a temporary file beside it, flushed,
// then renamed over it); fails with "<path>: <reason>".
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                              platform::FileAccess access);

}  // namespace tsy::release
