/*
 * Obtains the secret-key password, preferring the environment variable and turning to
 * detail::ask_terminal() only when it is not set. Both functions rely on getting one answer per
 * prompt, in order.
 */
#include "release/password.h"

#include <sodium.h>

#include "platform/folders.h"

namespace tsy::release {

std::expected<std::string, std::string> read_password() {
  if (auto value = platform::process_env()(kPasswordVariable)) return std::move(*value);
  constexpr std::string_view kPrompts[] = {"Password: "};
  auto answers = detail::ask_terminal(kPrompts);
  if (!answers) return std::unexpected(answers.error());
  return std::move(answers->front());
}

// The variable's value is taken without a second entry; only typed passwords are compared. The
// test for an empty one covers both sources.
std::expected<std::string, std::string> read_new_password() {
  std::string password;
  if (auto value = platform::process_env()(kPasswordVariable)) {
    password = std::move(*value);
  } else {
    constexpr std::string_view kPrompts[] = {"Password: ", "Password (one more time): "};
    auto answers = detail::ask_terminal(kPrompts);
    if (!answers) return std::unexpected(answers.error());
    std::string& first = answers->at(0);
    std::string& second = answers->at(1);
    // Compared before the wipe, which overwrites `second`. On a mismatch the first answer is wiped
    // too.
    const bool same = first == second;
    sodium_memzero(second.data(), second.size());
    if (!same) {
      sodium_memzero(first.data(), first.size());
      return std::unexpected(std::string("the passwords do not match"));
    }
    password = std::move(first);
  }
  if (password.empty())
    return std::unexpected(std::string("the password is empty (use -W for a key without one)"));
  return password;
}

}  // namespace tsy::release
