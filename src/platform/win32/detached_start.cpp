/*
 * Starts a program without waiting for it, trying first to leave the job this process runs in and
 * then, if access is denied, without asking to.
 */
#include "platform/win32/detached_start.h"

#include <windows.h>

#include "platform/command_line.h"
#include "platform/windows_text.h"

namespace tsy::platform::win32 {

std::expected<void, std::string> start_detached(const std::vector<std::string>& argv) {
  const std::wstring program = widen(argv.at(0));
  // CreateProcessW may write into the command line, so it needs a mutable buffer.
  std::wstring command_line = widen(windows_command_line(argv));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  for (DWORD flags : {static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB), DWORD{0}}) {
    if (::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                         nullptr, &startup, &process)) {
      ::CloseHandle(process.hThread);
      ::CloseHandle(process.hProcess);
      return {};
    }
    // A job that forbids breakaway gives access denied; other errors end the attempts.
    if (::GetLastError() != ERROR_ACCESS_DENIED) break;
  }
  return std::unexpected(windows_error_text(::GetLastError()));
}

}  // namespace tsy::platform::win32
