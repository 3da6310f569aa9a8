// The command line as GLib's option parser reads it on Linux: --version and --help answer on
// the console the program was started from, other options are refused; plain arguments ("-"
// too, and all after "--") are the program's own. Windows builds only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/app_shell.h"

namespace tsy::platform::win32 {

// The status to end with when the command line was answered or refused (after writing
// the answer or the error); nullopt when the program starts.
std::optional<int> answer_command_line(const std::vector<std::string>& args, const ShellSettings& settings);

}  // namespace tsy::platform::win32
