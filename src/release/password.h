// The secret-key password: from the environment variable TSY_RELEASE_PASSWORD when it is set
// (scripts, tests), otherwise typed on the terminal without echo. Main thread only (it
// changes the terminal's settings while it asks).
#pragma once

#include <expected>
#include <string>

namespace tsy::release {

inline constexpr const char* kPasswordVariable = "TSY_RELEASE_PASSWORD";

// The password of an existing key, asked once.
std::expected<std::string, std::string> read_password();

// A new password, asked twice on the terminal; it must not be empty.
std::expected<std::string, std::string> read_new_password();

}  // namespace tsy::release
