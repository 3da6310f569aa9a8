// The per-user bundle: the runnable layout (tsy-desktop, tsy-runtime, backend/…) as a
// gzip-compressed tar. Entries are relative to the stage folder and sorted by name; only
// folders and regular files (a symbolic link or special file is refused); modes 0755 for
// folders and executables, 0644 otherwise; owner 0/0 ("root"); modification times those of
// the files, or SOURCE_DATE_EPOCH for every entry when that is set, for a reproducible
// archive. Any thread may call.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tsy::release {

// Writes the archive to `out` atomically (a temporary file beside it, then renamed).
// `out` must not lie inside `stage_dir`.
std::expected<void, std::string> pack_stage(const std::filesystem::path& stage_dir,
                                            const std::filesystem::path& out);

}  // namespace tsy::release
