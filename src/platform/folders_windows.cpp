/*
 * Asks the system for the per-user folders, and reads the environment only for process_env() and
 * the temporary folder. The Win32 calls report lengths in differing ways, so each place that reads
 * into a buffer has its own test for a result that did not fit.
 */
#include <shlobj.h>
#include <windows.h>

#include <vector>

#include "platform/folders.h"
#include "platform/windows_text.h"

namespace tsy::platform {
namespace {

std::expected<std::filesystem::path, std::string> known_folder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  // The system wants the buffer released after a failure too; `path` starts as null, which
  // CoTaskMemFree() accepts.
  if (FAILED(result)) {
    ::CoTaskMemFree(path);
    return std::unexpected("unknown path: " + windows_message(static_cast<DWORD>(result)));
  }
  std::filesystem::path folder(path);
  ::CoTaskMemFree(path);
  return folder;
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const std::wstring wide_name = widen(name);
    std::vector<wchar_t> value(256);
    for (;;) {
      ::SetLastError(ERROR_SUCCESS);
      const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
      // Zero means unset, empty or failed. The last error was cleared before the call, so an old
      // "not found" cannot make an empty variable look unset.
      if (size == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      // On success the size leaves out the terminating null; when the buffer is too small it is
      // the size needed, null included. A value of 300 characters first gives 301, the buffer
      // grows to that, and the second call gives 300. The loop covers a value that grows in
      // between.
      if (size < value.size()) return narrow(std::wstring_view(value.data(), size));
      value.resize(size);
    }
  };
}

// Windows has known folders instead of environment variables.
std::expected<std::filesystem::path, std::string> local_data_folder(const EnvLookup&) {
  return known_folder(FOLDERID_LocalAppData);
}

std::expected<std::filesystem::path, std::string> roaming_data_folder(const EnvLookup&) {
  return known_folder(FOLDERID_RoamingAppData);
}

std::expected<std::filesystem::path, std::string> temp_folder() {
  for (const wchar_t* name : {L"TMP", L"TEMP", L"USERPROFILE"}) {
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size <= 1) continue;  // unset or empty
    std::wstring value(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
    // The variable changed or vanished between the two calls, so the next name is tried.
    if (length == 0 || length >= size) continue;
    value.resize(length);
    std::error_code error;
    // A relative value is resolved against the current folder.
    auto absolute = std::filesystem::absolute(value, error);
    if (error) return std::unexpected(windows_error_text(static_cast<DWORD>(error.value())));
    return absolute;
  }
  std::wstring windows(MAX_PATH, L'\0');
  const UINT length = ::GetWindowsDirectoryW(windows.data(), MAX_PATH);
  // A length of MAX_PATH or more is the size needed, not a path that was written.
  if (length == 0 || length >= MAX_PATH) return std::unexpected(windows_error_text(::GetLastError()));
  windows.resize(length);
  return std::filesystem::path(windows);
}

std::expected<std::filesystem::path, std::string> executable_path() {
  // Paths may be longer than MAX_PATH; the call says so by filling the buffer.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD size = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) return std::unexpected(windows_message(::GetLastError()));
    // A size equal to the buffer's means the path was cut off, so only a smaller one is accepted.
    if (size < buffer.size()) return std::filesystem::path(std::wstring_view(buffer.data(), size));
    // Doubling from 260 reaches 33280 after seven steps; that is the last size tried, which also
    // keeps the loop finite.
    if (buffer.size() >= 32768) return std::unexpected(windows_message(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

std::expected<std::filesystem::path, std::string> executable_dir() {
  auto path = executable_path();
  if (!path) return path;
  return path->parent_path();
}

}  // namespace tsy::platform
