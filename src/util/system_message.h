// The system's text for an errno value.
#pragma once

#include <string>
#include <system_error>

namespace tsy {

inline std::string system_message(int error) { return std::generic_category().message(error); }

// The same with the number, as the update client's I/O errors show it: "… (os error 2)".
inline std::string os_error_text(int error) { return system_message(error) + " (os error " + std::to_string(error) + ")"; }

}  // namespace tsy
