// Command lines. On Windows a program receives one string and splits it itself, by the
// rules of CommandLineToArgvW and the C runtime.
#pragma once

#include <string>
#include <vector>

namespace tsy::platform {

// Joins `argv` into the command line from which those rules give back exactly `argv`:
// an argument that is empty or holds a blank, a tab or a quotation mark is quoted, and
// backslashes are doubled only where a quotation mark follows them.
std::string windows_command_line(const std::vector<std::string>& argv);

// The arguments the program was started with, without the program itself, as UTF-8: on
// Linux main's own; on Windows read from the command line the system keeps in UTF-16
// (main's argv is in the ANSI code page there, which cannot hold every name).
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace tsy::platform
