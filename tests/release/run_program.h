// Runs a program with an argument vector (no shell), in a session of its own (so it has no
// terminal to ask a password on), with the given standard input and environment changes,
// and waits for it with a generous bound.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tsy::testing {

struct Outcome {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out, err;
};

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;  // nullopt unsets

Outcome run_program(const std::vector<std::string>& argv, const std::string& input = {},
                    const EnvChanges& env = {});

}  // namespace tsy::testing
