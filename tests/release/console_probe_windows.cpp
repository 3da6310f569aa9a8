// tsy_console_probe PROGRAM [ARGUMENTS...]: runs PROGRAM on this console, waits for it (at
// most two minutes) and prints whether the console echoes typed input before and after, so
// that a test can see a program set the console back however it ended. It outlives Ctrl+C,
// which the console sends to every program on it.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/unique_handle.h"
#include "platform/windows_text.h"

namespace {

using tsy::platform::UniqueHandle;

BOOL WINAPI outlive_break(DWORD) { return TRUE; }

const char* echo_state(HANDLE input) {
  DWORD mode = 0;
  if (!::GetConsoleMode(input, &mode)) return "no console";
  return (mode & ENABLE_ECHO_INPUT) != 0 ? "on" : "off";
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> child = tsy::platform::program_arguments(argc, argv);
  if (child.empty()) {
    std::fputs("usage: tsy_console_probe PROGRAM [ARGUMENTS...]\n", stderr);
    return 2;
  }
  ::SetConsoleCtrlHandler(outlive_break, TRUE);
  const UniqueHandle input(::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
  std::printf("echo before: %s\n", echo_state(input.get()));
  std::fflush(stdout);

  std::wstring command_line = tsy::platform::widen(tsy::platform::windows_command_line(child));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &started)) {
    std::fprintf(stderr, "cannot start %s: %s\n", child.front().c_str(),
                 tsy::platform::windows_message(::GetLastError()).c_str());
    return 1;
  }
  const UniqueHandle process(started.hProcess);
  const UniqueHandle thread(started.hThread);
  if (::WaitForSingleObject(process.get(), 120'000) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 1);
    std::puts("the program did not end within two minutes");
    return 1;
  }
  std::printf("echo after: %s\n", echo_state(input.get()));
  return 0;
}
