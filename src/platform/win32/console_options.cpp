/*
 * Answers --help and --version on the starting console and refuses unknown options before the
 * program goes on. answer_command_line scans the arguments once, noting the two questions, and
 * answers after the scan, so an unknown option before "--" wins over both. A returned status is
 * the one to exit with; nullopt means no answer was due.
 */
#include "platform/win32/console_options.h"

#include <windows.h>

#include <string_view>

namespace tsy::platform::win32 {
namespace {

// Writes to the console the program was started from: a GUI program has standard handles
// only when they were handed to it.
void write_console(DWORD which, std::string_view text) {
  HANDLE handle = ::GetStdHandle(which);
  // Attaching to the parent's console can give the process standard handles, so the handle is
  // asked for again. Without one the text is dropped silently.
  if ((handle == nullptr || handle == INVALID_HANDLE_VALUE) && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
    handle = ::GetStdHandle(which);
  }
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

std::optional<int> answer_command_line(const std::vector<std::string>& args, const ShellSettings& settings) {
  bool help = false, version = false;
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h" || arg == "-?") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg.starts_with("-") && arg != "-") {
      write_console(STD_ERROR_HANDLE, settings.program_name + ": unknown option " + arg + "\nRun \"" +
                                          settings.program_name + " --help\" to see the options.\n");
      return kUsageStatus;
    }
  }
  // Help wins when both were given, in either order.
  if (help) {
    write_console(STD_OUTPUT_HANDLE, "Usage:\n  " + settings.program_name + " [OPTION...]\n\n" +
                                         settings.description +
                                         "\n\nOptions:\n  -h, --help     Show the options and exit\n"
                                         "  --version      Print the program's name and version and exit\n");
    return 0;
  }
  if (version) {
    write_console(STD_OUTPUT_HANDLE, settings.program_name + " " + settings.version + "\n");
    return 0;
  }
  return std::nullopt;
}

}  // namespace tsy::platform::win32
