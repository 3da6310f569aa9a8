// What tsy-release offers on this platform beyond keygen, sign, manifest and verify
// (command_table_<platform>.cpp): Linux also packs the per-user bundle, which Windows, with
// its installers, has no use for.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tsy::release {

struct Command {
  std::string_view name;
  std::string_view summary;  // its line in the help
  int (*run)(const std::vector<std::string>& args);
};

struct PlatformCommands {
  std::span<const Command> own;                 // listed after the shared commands
  std::span<const std::string_view> elsewhere;  // commands only other platforms have
  std::string_view example;                     // the help's release, as commands on this platform
};

const PlatformCommands& platform_commands();

}  // namespace tsy::release
