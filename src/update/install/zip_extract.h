// Unpacking a ZIP package that holds a setup program.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>

namespace tsy::update {

// Extracts the archive file `archive` into `directory`. Refuses (before writing anything) entries whose
// paths would leave it (absolute, "..", backslashes, drive letters), symbolic links and
// other special files, encrypted entries, and entries whose sizes add up to more than
// `max_size`; an entry longer than its recorded size stops the extraction. A stop requested
// on `stop` ends it with kUnpackStopped (util/archive_paths.h) before the next entry or the
// next 64 KiB of one; `directory` may then hold part of the archive.
std::expected<void, std::string> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& directory,
                                             std::uint64_t max_size, std::stop_token stop = {});

}  // namespace tsy::update
