#include "expected.h"
#include "platform/windows_text.h"

namespace tsy::testing {

// Worded by the system itself: Wine words it otherwise than Windows does.
std::string missing_file_text() { return platform::windows_message(ERROR_FILE_NOT_FOUND); }

std::string unsigned_package_state() { return " (Authenticode: not signed)"; }

}  // namespace tsy::testing
