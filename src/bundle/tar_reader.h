// Reading the per-user bundle's archive: a gzip-compressed tar (libarchive).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>

namespace tsy::bundle {

// Extracts `archive` into the existing, empty folder `directory`, each file written to disk
// (fsync) before the call returns. Accepts folders and regular files only: an entry whose
// name would leave the folder (absolute, "..", backslashes, drive letters), a symbolic or
// hard link, a device, pipe or socket is refused, and so are entries that add up to more
// than `max_size` bytes and a name given twice. A leading "./" is ignored. Modes are 0755
// for folders and for files with any execute bit, 0644 otherwise. On failure `directory`
// may hold part of the archive: the caller removes it. A stop requested on `stop` ends it
// with kUnpackStopped (util/archive_paths.h) before the next entry or the next 256 KiB of one.
std::expected<void, std::string> extract_tar_gz(const std::filesystem::path& archive,
                                                const std::filesystem::path& directory, std::uint64_t max_size,
                                                std::stop_token stop = {});

// True when `head` (the first bytes of a file) starts a gzip stream.
bool looks_like_gzip(std::string_view head);

}  // namespace tsy::bundle
