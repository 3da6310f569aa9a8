// Argument vectors of the subcommands: options with values, flags and positional arguments,
// kept in the order given (the manifest groups --url and --signature under the --platform
// before them). Pure; any thread may call.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tsy::release {

struct Argument {
  std::string name;   // "--key", "-p"; empty for a positional argument
  std::string value;  // empty for a flag
};

struct ArgumentRules {
  std::set<std::string> with_value = {};  // e.g. {"--key", "-p"}
  std::set<std::string> flags = {};       // e.g. {"-W", "--help"}
};

// Accepts "--name value", "--name=value" and "-p value"; "--" ends the options. Fails with
// a one-line message such as "unknown option --kye" or "--key needs a value".
std::expected<std::vector<Argument>, std::string> parse_arguments(const std::vector<std::string>& args,
                                                                  const ArgumentRules& rules);

// The value of the only occurrence of option `name`; fails when it is given twice.
std::expected<std::optional<std::string>, std::string> single(const std::vector<Argument>& args,
                                                              const std::string& name);
// A whole percentage, "0" to "100" in decimal digits; fails with a one-line message
// such as "--rollout takes a whole percentage from 0 to 100, not \"20.5\"".
std::expected<int, std::string> percentage(const std::string& name, const std::string& value);
bool has_flag(const std::vector<Argument>& args, const std::string& name);
std::vector<std::string> positional(const std::vector<Argument>& args);

}  // namespace tsy::release
