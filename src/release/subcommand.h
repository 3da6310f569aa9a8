// What the subcommands share: their errors on standard error with the exit status for them,
// their --help, and their single options. Main thread only.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "release/arguments.h"

namespace tsy::release {

// "tsy-release COMMAND: MESSAGE (see tsy-release COMMAND --help)"; returns kExitUsage.
int usage_error(std::string_view command, std::string_view message);
// "tsy-release COMMAND: MESSAGE"; returns kExitFailure.
int failure(std::string_view command, std::string_view message);

// Parsed arguments, or the exit status when there is nothing more to do (help or a usage error).
struct Parsed {
  std::vector<Argument> args;
  std::optional<int> done;
};

// Parses `raw` by `rules` with -h and --help added; prints `help` when asked for.
Parsed parse(std::string_view command, std::string_view help, const std::vector<std::string>& raw,
             ArgumentRules rules);

// The single value of an option, or the status of its usage error.
std::expected<std::string, int> required(std::string_view command, const std::vector<Argument>& args,
                                         const std::string& name);
std::expected<std::optional<std::string>, int> optional(std::string_view command,
                                                        const std::vector<Argument>& args,
                                                        const std::string& name);

}  // namespace tsy::release
