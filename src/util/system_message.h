// The system's text for an errno value.
#pragma once

#include <string>
#include <system_error>

namespace tsy {

inline std::string system_message(int error) { return std::generic_category().message(error); }

}  // namespace tsy
