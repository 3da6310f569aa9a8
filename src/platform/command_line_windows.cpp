/*
 * Splits the process's own UTF-16 command line and converts each word with narrow().
 */
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/command_line.h"
#include "platform/windows_text.h"

namespace tsy::platform {

std::vector<std::string> program_arguments(int, char**) {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  // Word 0 is the program itself; a null `words` gives an empty list.
  for (int i = 1; words && i < count; ++i) arguments.push_back(narrow(words[i]));
  ::LocalFree(words);
  return arguments;
}

}  // namespace tsy::platform
