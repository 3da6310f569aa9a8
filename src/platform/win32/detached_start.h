// Starting a program detached from this one, as the restart and the hand-off do. Windows
// builds only.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace tsy::platform::win32 {

// Starts `argv` (argv[0] the program file) detached from this process, also from a job that
// would end it with us where the job allows. Fails with the system's text.
std::expected<void, std::string> start_detached(const std::vector<std::string>& argv);

}  // namespace tsy::platform::win32
