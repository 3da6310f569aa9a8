/*
 * Carries out the file operations with Win32 calls, and with the C runtime where callers work with
 * descriptors. Listing, copying and removing trees first pass their paths through extended_path(),
 * and the recursion in remove_found() builds child paths from that form, so depth does not run
 * into the 260-character limit. Win32 failures are read from GetLastError() and the descriptor
 * functions report through errno. replace_file() writes and closes a temporary file before moving
 * it over the target, and append_whole() takes the append lock around its single write.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

#include "platform/files.h"
#include "platform/files_windows.h"
#include "platform/unique_handle.h"
#include "platform/windows_text.h"
#include "util/c_handle.h"

namespace tsy::platform {
namespace {

bool write_handle(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // WriteFile() counts in 32 bits, so larger content goes out in pieces of at most 1 GiB: 2.5
    // GiB takes at least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return false;
    // Success with nothing written would loop for ever. The last error is set because callers read
    // the cause from there.
    if (written == 0) {
      ::SetLastError(ERROR_HANDLE_DISK_FULL);
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

// A reader or a virus scanner may hold the target for a moment without sharing its deletion.
bool held_by_another(DWORD error) {
  // Access denied is also what a real lack of rights gives, so such a failure is reported only
  // after replace_file() has used up its attempts.
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// The codes the system reports for a file that is not there, a folder on the way that is
// not there, and a drive or network share that is not there.
bool not_there(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return true;
    default: return false;
  }
}

FileFailure failure(DWORD code) { return {.code = static_cast<int>(code), .text = windows_message(code)}; }

bool starts_with_prefix(std::wstring_view path) { return path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\"); }

// Name and attributes come from the same search record, so listing and removing need no further
// query for each entry.
struct Found {
  std::wstring name;
  DWORD attributes;
};

// The entries of the folder `folder` (in its extended form), with their attributes.
std::expected<std::vector<Found>, FileFailure> find_all(std::wstring folder) {
  // A drive's root already ends in a backslash: "\\?\C:\" becomes "\\?\C:\*", and "\\?\C:\data"
  // becomes "\\?\C:\data\*".
  folder += folder.ends_with(L'\\') ? L"*" : L"\\*";
  WIN32_FIND_DATAW data;
  const HANDLE first = ::FindFirstFileExW(folder.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                          FIND_FIRST_EX_LARGE_FETCH);
  if (first == INVALID_HANDLE_VALUE) return std::unexpected(failure(::GetLastError()));
  const CHandle<void, ::FindClose> find(first);
  std::vector<Found> found;
  do {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") found.push_back({std::wstring(name), data.dwFileAttributes});
  } while (::FindNextFileW(find.get(), &data));
  // FindNextFileW() returns false at the end and on failure alike; only the last error tells them
  // apart, so it must be read before any other call.
  if (const DWORD error = ::GetLastError(); error != ERROR_NO_MORE_FILES) return std::unexpected(failure(error));
  return found;
}

EntryKind kind_of(DWORD attributes) {
  // Tested first because a junction or a link to a folder carries the directory attribute as well
  // and would otherwise pass for a plain folder.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::link;
  return attributes & FILE_ATTRIBUTE_DIRECTORY ? EntryKind::folder : EntryKind::file;
}

// A link to a folder is a folder itself, removed as one, without what it leads to.
std::expected<void, FileFailure> remove_found(const std::wstring& path, DWORD attributes) {
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (!::DeleteFileW(path.c_str())) return std::unexpected(failure(::GetLastError()));
    return {};
  }
  // The content goes first, since RemoveDirectoryW() refuses a folder that is not empty. The first
  // failure ends the whole removal, and what was already deleted stays deleted.
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    auto entries = find_all(path);
    if (!entries) return std::unexpected(entries.error());
    for (const Found& entry : *entries) {
      if (auto removed = remove_found(path + L"\\" + entry.name, entry.attributes); !removed) return removed;
    }
  }
  if (!::RemoveDirectoryW(path.c_str())) return std::unexpected(failure(::GetLastError()));
  return {};
}

}  // namespace

bool lock_appends(HANDLE file) {
  OVERLAPPED range{};
  // The 64-bit offset is handed over in two halves: 2^63 - 1 gives 0xFFFFFFFF here and 0x7FFFFFFF
  // in OffsetHigh.
  range.Offset = static_cast<DWORD>(kAppendLockOffset);
  range.OffsetHigh = static_cast<DWORD>(kAppendLockOffset >> 32);
  return ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range);
}

void unlock_appends(HANDLE file) {
  // Unlocking must name exactly the range that was locked, so both functions build it from the
  // same constant.
  OVERLAPPED range{};
  range.Offset = static_cast<DWORD>(kAppendLockOffset);
  range.OffsetHigh = static_cast<DWORD>(kAppendLockOffset >> 32);
  ::UnlockFileEx(file, 0, 1, 0, &range);
}

std::wstring extended_path(const std::filesystem::path& path) {
  const std::wstring& given = path.native();
  if (given.empty() || starts_with_prefix(given)) return given;
  // Asked with no buffer, the call returns the length with the terminating null, and with a buffer
  // the length without it: for "C:\a" first 5, then 4.
  std::wstring full(::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr), L'\0');
  const DWORD size = ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  // Zero is a failure. A size that does not fit means the current folder changed between the two
  // calls; the path is then returned as given.
  if (size == 0 || size >= full.size()) return given;
  full.resize(size);
  if (starts_with_prefix(full)) return full;
  // The two leading backslashes give way to the prefix: "\\server\share\x" becomes
  // "\\?\UNC\server\share\x".
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::expected<std::vector<FolderEntry>, FileFailure> list_folder(const std::filesystem::path& folder) {
  auto found = find_all(extended_path(folder));
  if (!found) return std::unexpected(found.error());
  std::vector<FolderEntry> entries;
  entries.reserve(found->size());
  for (Found& entry : *found) entries.push_back({.name = std::move(entry.name), .kind = kind_of(entry.attributes)});
  return entries;
}

std::expected<void, FileFailure> remove_tree(const std::filesystem::path& path) {
  const std::wstring target = extended_path(path);
  // For a link these are the attributes of the link itself, so a link given as `path` is removed
  // and its target left alone.
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (not_there(error)) return {};
    return std::unexpected(failure(error));
  }
  return remove_found(target, attributes);
}

std::expected<void, FileFailure> copy_file_over(const std::filesystem::path& source,
                                                const std::filesystem::path& destination) {
  if (!::CopyFileW(extended_path(source).c_str(), extended_path(destination).c_str(), FALSE)) {
    return std::unexpected(failure(::GetLastError()));
  }
  return {};
}

std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  // Sharing everything, deletion included, lets others write the file, or replace_file() move a
  // new one over it, while it is being read.
  const UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    return std::unexpected(ReadFailure{.missing = not_there(error), .text = windows_message(error)});
  }
  // A pipe or a device must not hold the caller up.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return std::unexpected(ReadFailure{.text = "not a regular file"});
  std::string text;
  char buffer[16384];
  // One byte beyond `limit` is enough to show that the file is longer, so reading stops there and
  // the surplus is cut off.
  while (text.size() <= limit) {
    DWORD count = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &count, nullptr)) {
      return std::unexpected(ReadFailure{.text = windows_message(::GetLastError())});
    }
    if (count == 0) break;
    text.append(buffer, count);
  }
  if (text.size() > limit + 1) text.resize(limit + 1);
  return text;
}

std::expected<UniqueFd, int> create_private_file(const std::filesystem::path& path) {
  // Without _O_BINARY the runtime would write each "\n" as "\r\n".
  UniqueFd file(::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE));
  if (!file) return std::unexpected(errno);
  return file;
}

bool truncate_to_start(int fd) {
  if (const errno_t error = ::_chsize_s(fd, 0); error != 0) {
    errno = error;
    return false;
  }
  return ::_lseeki64(fd, 0, SEEK_SET) == 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // _write() returns its count as an int, so a piece has to stay below 2^31 bytes.
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(bytes.size(), 1u << 30));
    const int written = ::_write(fd, bytes.data(), chunk);
    if (written < 0) return false;
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

std::size_t append_whole(const std::filesystem::path& path, std::string_view bytes) {
  // Append access without general write access makes the system put the data at the current end of
  // the file, wherever that is by then.
  const UniqueHandle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return 0;
  // Appends from several processes may interleave where the file system does not make
  // each one atomic (Wine's does not): they take turns through a lock. Windows' locks are
  // mandatory, so it holds one byte far past any end of file that no reader ever touches:
  // a lock on the file's bytes would fail a log viewer's read while a record is written.
  const bool locked = lock_appends(file.get());
  DWORD written = 0;
  const bool ok = ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  // A refused lock does not stop the write; only a lock that was taken is given back.
  if (locked) unlock_appends(file.get());
  return ok ? written : 0;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes, FileAccess) {
  remove_stale_temporaries(path);
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::filesystem::path temp;
  UniqueHandle file;
  // CREATE_NEW fails when the name is taken, and another name is then drawn; other errors end the
  // save.
  while (!file) {
    std::wstring name = path.filename().wstring() + L".";
    // The -1 leaves out the string's terminating null, so the index runs from 0 to 61. Six letters
    // is also the length remove_stale_temporaries() looks for; the two must change together.
    for (int i = 0; i < 6; ++i) name += static_cast<wchar_t>(kLetters[random() % (sizeof kLetters - 1)]);
    temp = path.parent_path() / name;
    file.reset(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file && ::GetLastError() != ERROR_FILE_EXISTS) return std::unexpected(windows_message(::GetLastError()));
  }
  // The handle is closed first because it was opened without sharing, and the deletion would be
  // refused while it is open. `error` is passed in, so these calls cannot overwrite the cause.
  auto fail = [&](DWORD error) {
    file.reset();
    ::DeleteFileW(temp.c_str());
    return std::unexpected(windows_message(error));
  };
  if (!write_handle(file.get(), bytes) || !::FlushFileBuffers(file.get())) return fail(::GetLastError());
  // Closed for the same reason before the move: an open, unshared handle would block the rename.
  file.reset();
  // Bounded: a reader that keeps the file open for longer makes the save fail, not hang.
  constexpr int kAttempts = 40;
  // Forty attempts have 39 pauses between them, so a held target delays the failure by about a
  // second (39 × 25 ms = 975 ms).
  constexpr std::chrono::milliseconds kPause{25};
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD error = ::GetLastError();
    if (!held_by_another(error) || attempt == kAttempts) return fail(error);
    std::this_thread::sleep_for(kPause);
  }
}

void write_stderr(std::string_view bytes) {
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  // A process without a standard error stream gets a null handle here.
  if (error != nullptr && error != INVALID_HANDLE_VALUE) (void)write_handle(error, bytes);
}

}  // namespace tsy::platform
