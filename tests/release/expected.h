// What the system says where the platforms differ (expected_<platform>.cpp).
#pragma once

#include <string>

namespace tsy::testing {

// The system's text for a file that is not there.
std::string missing_file_text();

}  // namespace tsy::testing
