// What the system says where the platforms differ (expected_<platform>.cpp).
#pragma once

#include <string>

namespace tsy::testing {

// The system's text for a file that is not there.
std::string missing_file_text();
// What "verify" adds to an unsigned Windows package's "ok": its Authenticode state where the
// tool judges it (Windows), nothing elsewhere.
std::string unsigned_package_state();

}  // namespace tsy::testing
