#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include <algorithm>
#include <random>

#include "platform/command_line.h"
#include "platform/files_windows.h"
#include "platform/folders.h"
#include "platform/launcher.h"
#include "platform/unique_handle.h"
#include "platform/windows_text.h"

namespace tsy::platform {

std::expected<std::filesystem::path, std::string> make_private_temp_dir(std::string_view prefix) {
  const auto base = temp_folder();
  if (!base) return std::unexpected(base.error());
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  // The user's temporary folder is the user's own; the new folder inherits its access rules.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    const std::filesystem::path folder = *base / widen(name);
    if (::CreateDirectoryW(extended_path(folder).c_str(), nullptr)) return folder;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return std::unexpected(windows_error_text(::GetLastError()));
  }
  return std::unexpected(windows_error_text(ERROR_ALREADY_EXISTS));
}

void open_program(const std::string& program, const std::string& parameters) {
  // The shell's verbs may use COM; a thread of ours has not set it up.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring file = widen(program), arguments = widen(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The program ends right after this call: the start must be complete when it returns.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = arguments.empty() ? nullptr : arguments.c_str();
  info.nShow = SW_SHOW;
  ::ShellExecuteExW(&info);
  if (SUCCEEDED(com)) ::CoUninitialize();
}

std::expected<void, std::string> run_to_completion(const std::vector<std::string>& argv,
                                                  std::chrono::milliseconds bound) {
  const std::string& name = argv.at(0);
  auto failed_to_start = [&](DWORD error) { return std::unexpected(name + " could not be started: " + windows_message(error)); };

  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) return failed_to_start(::GetLastError());
  UniqueHandle output(read_end), child_output(write_end);
  ::SetHandleInformation(output.get(), HANDLE_FLAG_INHERIT, 0);
  UniqueHandle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!input) return failed_to_start(::GetLastError());

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = child_output.get();
  startup.hStdError = child_output.get();
  std::wstring command_line = widen(windows_command_line(argv));
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process)) {
    return std::unexpected(name + " could not be started: " + windows_message(::GetLastError(), name));
  }
  const UniqueHandle program(process.hProcess);
  ::CloseHandle(process.hThread);
  child_output.reset();
  input.reset();

  // The output is read as it comes, so a talkative program never blocks on a full pipe;
  // only the end is kept. Polled: a descendant that keeps the pipe open must not hold the
  // wait beyond its bound.
  using Clock = std::chrono::steady_clock;
  constexpr size_t kKept = 4096;
  const auto deadline = Clock::now() + bound;
  std::string tail;
  bool timed_out = false;
  for (;;) {
    DWORD available = 0;
    char buffer[4096];
    DWORD count = 0;
    if (::PeekNamedPipe(output.get(), nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
        ::ReadFile(output.get(), buffer, std::min<DWORD>(available, sizeof buffer), &count, nullptr)) {
      tail.append(buffer, count);
      if (tail.size() > kKept) tail.erase(0, tail.size() - kKept);
      continue;
    }
    if (::WaitForSingleObject(program.get(), 0) == WAIT_OBJECT_0) break;
    if (Clock::now() >= deadline) {
      timed_out = true;
      ::TerminateProcess(program.get(), 1);
      break;
    }
    ::Sleep(10);
  }
  DWORD status = 0;
  ::GetExitCodeProcess(program.get(), &status);

  if (timed_out) return std::unexpected(detail::completion_failure(name, detail::timed_out_text(bound), tail));
  if (status == 0) return {};
  // Exception codes such as 0xC0000005 read as the negative numbers they are as 32-bit values.
  return std::unexpected(
      detail::completion_failure(name, "exited with status " + std::to_string(static_cast<std::int32_t>(status)), tail));
}

}  // namespace tsy::platform
