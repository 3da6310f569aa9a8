// Windows command lines: a program receives one string and splits it itself, by the rules
// of CommandLineToArgvW and the C runtime.
#pragma once

#include <string>
#include <vector>

namespace tsy::platform {

// Joins `argv` into the command line from which those rules give back exactly `argv`:
// an argument that is empty or holds a blank, a tab or a quotation mark is quoted, and
// backslashes are doubled only where a quotation mark follows them.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace tsy::platform
