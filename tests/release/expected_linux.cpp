#include "expected.h"

namespace tsy::testing {

std::string missing_file_text() { return "No such file or directory"; }

std::string unsigned_package_state() { return ""; }

}  // namespace tsy::testing
