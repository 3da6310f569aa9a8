// What the Windows file operations (files_windows.cpp) offer beyond files.h: the path form
// that takes long paths, and the lock that appends take turns through. Windows builds only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace tsy::platform {

// The form of `path` that Win32 calls take at any length, whatever the system's long-path
// setting: made absolute as the system does it (from the current folder, "/" as "\", "." and
// ".." folded, since this form takes every name literally), then "\\?\C:\…" for a drive and
// "\\?\UNC\server\share\…" for a share. A path already in this form, and a device's
// ("\\.\…", which "NUL" becomes), are kept.
std::wstring extended_path(const std::filesystem::path& path);

// The one byte that append_whole() locks while it writes, so that appends of several
// processes take turns: far past any end of file, where no reader reads (Windows' locks are
// mandatory: a locked byte cannot be read).
inline constexpr std::uint64_t kAppendLockOffset = (std::uint64_t{1} << 63) - 1;

// Takes that lock on the open `file`, waiting while another handle holds it; false when the
// system refuses it. unlock_appends() gives it back.
bool lock_appends(HANDLE file);
void unlock_appends(HANDLE file);

}  // namespace tsy::platform
