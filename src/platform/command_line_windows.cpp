#include <windows.h>
// shellapi.h needs what windows.h declares.
#include <shellapi.h>

#include "platform/command_line.h"
#include "platform/windows_text.h"

namespace tsy::platform {

std::expected<std::vector<std::string>, std::string> program_arguments(int, char**) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::unexpected(windows_message(::GetLastError()));
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

}  // namespace tsy::platform
