/*
 * Implements the environment, folder owner and standard error helpers on Win32, converting between
 * narrow and wide text around each environment call. A null value removes a variable, which is how
 * ScopedEnv restores one that was not set before. capture_stderr points the process's standard
 * error handle at a file while the body runs, then restores the handle and reads the file.
 */
#include <windows.h>

#include <stdexcept>
#include <vector>

#include "platform/unique_handle.h"
#include "platform/windows_text.h"
#include "temp_dir.h"
#include "test_process.h"

namespace tsy::testing {

const char* const kTempFolderVariable = "TMP";

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  const std::wstring wide = platform::widen(name_);
  // Without a buffer the call returns the size including the terminating null, the second call the
  // length without it: 4, then 3 for "abc".
  if (const DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0)) {
    std::vector<wchar_t> old(size);
    const DWORD length = ::GetEnvironmentVariableW(wide.c_str(), old.data(), size);
    old_ = platform::narrow(std::wstring_view(old.data(), length));
  }
  ::SetEnvironmentVariableW(wide.c_str(), value ? platform::widen(*value).c_str() : nullptr);
}

ScopedEnv::~ScopedEnv() {
  ::SetEnvironmentVariableW(platform::widen(name_).c_str(), old_ ? platform::widen(*old_).c_str() : nullptr);
}

bool give_to_another_user(const std::filesystem::path&) { return false; }

// The program writes standard error through the handle the system keeps for it.
std::string capture_stderr(const std::function<void()>& body) {
  TempDir dir;
  const auto path = dir / "stderr";
  platform::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) throw std::runtime_error("no file for standard error");
  const HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_ERROR_HANDLE, file.get());
  body();
  ::SetStdHandle(STD_ERROR_HANDLE, saved);
  // Closed before the file is read and before TempDir removes it.
  file.reset();
  return read_file(path);
}

}  // namespace tsy::testing
