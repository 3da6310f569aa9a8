// File operations that need the operating system's own guarantees.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tsy::platform {

// Writes all of `bytes` to `fd`, again after a short write or an interruption. False on
// failure, with errno set (EIO when the file takes no more).
bool write_all(int fd, std::string_view bytes);

// Appends `bytes` with one write on a file opened in append mode (created when missing),
// then closes it. Concurrent appends of whole lines never interleave. Returns how many bytes
// went out: fewer than given when the disk is full, 0 when the file cannot be written.
std::size_t append_whole(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` to a temporary file `path`.XXXXXX in the same directory, flushes it to disk
// and renames it over `path`, so readers see either the old or the new content. Temporary
// files of earlier calls that were killed midway (older than a minute) are removed first.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` to standard error, ignoring failures.
void write_stderr(std::string_view bytes);

}  // namespace tsy::platform
