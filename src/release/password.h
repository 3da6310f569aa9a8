// The secret-key password: from the environment variable TSY_RELEASE_PASSWORD when it is set
// (scripts, tests), otherwise typed on the terminal without echo. Main thread only (it
// changes the terminal's settings while it asks).
#pragma once

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tsy::release {

inline constexpr const char* kPasswordVariable = "TSY_RELEASE_PASSWORD";

// The password of an existing key, asked once.
std::expected<std::string, std::string> read_password();

// A new password, asked twice on the terminal; it must not be empty.
std::expected<std::string, std::string> read_new_password();

namespace detail {

// A person gets this long to type each answer.
inline constexpr std::chrono::minutes kTypingBound{10};
inline constexpr std::string_view kNoTerminal = "no terminal to ask for the password on: set TSY_RELEASE_PASSWORD";
inline constexpr std::string_view kNotTyped = "no password typed within ten minutes";

// Asks each of `prompts` in turn on the user's terminal (password_<platform>.cpp): on Linux
// /dev/tty, on Windows the console (CONIN$ and CONOUT$); never standard input, which may be
// a pipe. Echo is off while the user types and set back afterwards (on Windows also when
// Ctrl+C ends the program there); the line break that Enter did not show is written.
// Fails with kNoTerminal when the process has none, kNotTyped, or what went wrong.
std::expected<std::vector<std::string>, std::string> ask_terminal(std::span<const std::string_view> prompts);

}  // namespace detail

}  // namespace tsy::release
