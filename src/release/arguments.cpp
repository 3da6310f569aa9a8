/*
 * Parses a command line into an ordered list of name and value pairs, which the other functions
 * then query. A positional argument is stored with an empty name, and a flag with an empty value.
 * Bad input comes back as an error text, and parsing stops at the first one.
 */
#include "release/arguments.h"

#include <charconv>

namespace tsy::release {

std::expected<std::vector<Argument>, std::string> parse_arguments(const std::vector<std::string>& args,
                                                                  const ArgumentRules& rules) {
  std::vector<Argument> parsed;
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as positional, as does everything after "--".
    if (options_ended || arg == "-" || !arg.starts_with("-")) {
      parsed.push_back({"", arg});
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // Only long options split, at the first equals sign: "--out=a=b" gives "--out" and "a=b",
    // while "-o=x" is looked up whole.
    const size_t equals = arg.starts_with("--") ? arg.find('=') : std::string::npos;
    const std::string name = arg.substr(0, equals);
    if (rules.flags.contains(name) && equals == std::string::npos) {
      parsed.push_back({name, ""});
    } else if (rules.with_value.contains(name)) {
      if (equals != std::string::npos) {
        parsed.push_back({name, arg.substr(equals + 1)});
      } else if (i + 1 < args.size()) {
        // Takes the next argument whatever it looks like, even "--", and steps past it.
        parsed.push_back({name, args[++i]});
      } else {
        return std::unexpected(name + " needs a value");
      }
    } else {
      return std::unexpected("unknown option " + name);
    }
  }
  return parsed;
}

// An absent option is an empty optional, not an error; a repeated one is an error even with equal
// values.
std::expected<std::optional<std::string>, std::string> single(const std::vector<Argument>& args,
                                                              const std::string& name) {
  std::optional<std::string> value;
  for (const auto& arg : args) {
    if (arg.name != name) continue;
    if (value) return std::unexpected(name + " is given more than once");
    value = arg.value;
  }
  return value;
}

std::expected<int, std::string> percentage(const std::string& name, const std::string& value) {
  int number = 0;
  const char* end = value.data() + value.size();
  // Parsing stops at the first non-digit, so "50%" leaves stop short of end and is refused;
  // overflow sets error.
  const auto [stop, error] = std::from_chars(value.data(), end, number);
  // from_chars takes a leading minus; a percentage is digits only.
  if (value.empty() || value.front() == '-' || error != std::errc() || stop != end || number > 100) {
    return std::unexpected(name + " takes a whole percentage from 0 to 100, not \"" + value + "\"");
  }
  return number;
}

bool has_flag(const std::vector<Argument>& args, const std::string& name) {
  for (const auto& arg : args) {
    if (arg.name == name) return true;
  }
  return false;
}

std::vector<std::string> positional(const std::vector<Argument>& args) {
  std::vector<std::string> values;
  for (const auto& arg : args) {
    if (arg.name.empty()) values.push_back(arg.value);
  }
  return values;
}

}  // namespace tsy::release
