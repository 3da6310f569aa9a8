/*
 * Turns the outcome of argument handling into either a value or an exit status that the subcommand
 * can return at once. parse comes first and deals with help and malformed arguments; required and
 * optional then look up single options in its result. Usage errors are printed before their status
 * is handed back, so the caller has nothing more to report.
 */
#include "release/subcommand.h"

#include <iostream>

#include "release/commands.h"

namespace tsy::release {

int usage_error(std::string_view command, std::string_view message) {
  std::cerr << "tsy-release " << command << ": " << message << " (see tsy-release " << command
            << " --help)\n";
  return kExitUsage;
}

int failure(std::string_view command, std::string_view message) {
  std::cerr << "tsy-release " << command << ": " << message << "\n";
  return kExitFailure;
}

Parsed parse(std::string_view command, std::string_view help, const std::vector<std::string>& raw,
             ArgumentRules rules) {
  rules.flags.insert({"-h", "--help"});
  auto args = parse_arguments(raw, rules);
  if (!args) return {{}, usage_error(command, args.error())};
  // Looked at only after parsing has succeeded: a malformed command line gives a usage error even
  // when it also asks for help.
  if (has_flag(*args, "-h") || has_flag(*args, "--help")) {
    std::cout << help;
    return {{}, kExitOk};
  }
  return {std::move(*args), std::nullopt};
}

std::expected<std::string, int> required(std::string_view command, const std::vector<Argument>& args,
                                         const std::string& name) {
  auto value = single(args, name);
  if (!value) return std::unexpected(usage_error(command, value.error()));
  // The outer layer of `value` carries a failed lookup, the inner one an absent option. Absence is
  // an error only here; optional passes it on.
  if (!*value) return std::unexpected(usage_error(command, "missing " + name));
  return **value;
}

std::expected<std::optional<std::string>, int> optional(std::string_view command,
                                                        const std::vector<Argument>& args,
                                                        const std::string& name) {
  auto value = single(args, name);
  if (!value) return std::unexpected(usage_error(command, value.error()));
  return *value;
}

}  // namespace tsy::release
