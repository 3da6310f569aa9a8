// Command lines: a Windows program receives one string and splits it itself, by the rules of
// CommandLineToArgvW and the C runtime; a program's own arguments as UTF-8 text on every
// platform.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace tsy::platform {

// Joins `argv` into the command line from which those rules give back exactly `argv`:
// an argument that is empty or holds a blank, a tab or a quotation mark is quoted, and
// backslashes are doubled only where a quotation mark follows them.
std::string windows_command_line(const std::vector<std::string>& argv);

// The program's arguments as UTF-8 text, the program itself first; main passes its own argc
// and argv. On Linux they are argv as it is (bytes: a file name that is not UTF-8 still names
// its file through path_from_text). On Windows main's argv is in the ANSI code page, which
// cannot hold every name, so the arguments come from the UTF-16 command line
// (GetCommandLineW split by CommandLineToArgvW) and argc and argv are not read; unpaired
// surrogates become U+FFFD. Arguments joined by windows_command_line come back unchanged.
// Fails only on Windows, when the system cannot split the command line, with the system's
// text. Any thread may call.
std::expected<std::vector<std::string>, std::string> program_arguments(int argc, char** argv);

}  // namespace tsy::platform
