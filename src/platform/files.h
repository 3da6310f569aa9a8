// File operations that need the operating system's own guarantees.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace tsy::platform {

// Why a file could not be read: it does not exist (on Windows: error codes 2, 3, 15, 53 and
// 67; on Linux ENOENT and ENOTDIR), or the system's text for any other failure.
struct ReadFailure {
  bool missing = false;
  std::string text;
};

// Reads the regular file at `path`, at most `limit` + 1 bytes, so that a caller can tell a
// longer file. Never blocks on a FIFO or a device: they fail as "not a regular file".
std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path, std::size_t limit);

// Creates the new file `path` for writing, readable and writable by its owner only (on
// Windows as the folder it is in allows), binary, not inherited by child processes; fails
// when it exists. The error is errno's value.
std::expected<UniqueFd, int> create_private_file(const std::filesystem::path& path);

// Empties the file open as `fd` and moves its position to the start. False with errno set.
bool truncate_to_start(int fd);

// Writes all of `bytes` to `fd`, again after a short write or an interruption. False on
// failure, with errno set (EIO when the file takes no more).
bool write_all(int fd, std::string_view bytes);

// Appends `bytes` with one write on a file opened in append mode (created when missing),
// then closes it. Concurrent appends of whole lines never interleave. Returns how many bytes
// went out: fewer than given when the disk is full, 0 when the file cannot be written.
std::size_t append_whole(const std::filesystem::path& path, std::string_view bytes);

// Who may read a file replace_file() writes: everyone (on Linux mode 0644), or its owner
// only (0600, for a secret). On Windows the file takes the access rules of its folder either way.
enum class FileAccess { everyone, owner_only };

// Writes `bytes` to a temporary file `path`.XXXXXX in the same directory, flushes it to disk
// and renames it over `path`, so readers see either the old or the new content. Temporary
// files of earlier calls that were killed midway (older than a minute) are removed first.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                              FileAccess access = FileAccess::everyone);

// Removes the temporary files "<name of path>.XXXXXX" beside `path` that replace_file() left
// when it was killed between creating and renaming one; a minute old, no save is still
// writing them.
void remove_stale_temporaries(const std::filesystem::path& path);

// A failed file operation: the system's code (errno on Linux, a Win32 error code on Windows)
// and the system's text for it.
struct FileFailure {
  int code = 0;
  std::string text;
  // As the update client's I/O errors show it: "… (os error 2)".
  std::string with_code() const { return text + " (os error " + std::to_string(code) + ")"; }
};

// What an entry of a folder is, as the folder records it: a link is not followed. `link`
// is a symbolic link, on Windows any reparse point (junctions too).
enum class EntryKind { file, folder, link, other };

struct FolderEntry {
  std::filesystem::path name;
  EntryKind kind;
};

// The entries of `folder` but "." and "..", in the order the system gives them. On Windows
// the folder's path may be longer than 260 characters, whatever the system's setting.
std::expected<std::vector<FolderEntry>, FileFailure> list_folder(const std::filesystem::path& folder);

// Removes `path` and, for a folder, everything in it; links are removed, not followed. A
// missing `path` is no failure. On Windows the paths may be longer than 260 characters,
// whatever the system's setting.
std::expected<void, FileFailure> remove_tree(const std::filesystem::path& path);

// Copies the regular file `source` to `destination`, replacing a file already there. On
// Windows the paths may be longer than 260 characters, whatever the system's setting.
std::expected<void, FileFailure> copy_file_over(const std::filesystem::path& source,
                                                const std::filesystem::path& destination);

// Writes `bytes` to standard error, ignoring failures.
void write_stderr(std::string_view bytes);

}  // namespace tsy::platform
