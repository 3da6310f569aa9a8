/*
 * Supplies the Windows side of the command list: no commands of its own, pack named as one found
 * elsewhere, and an example written for the Windows command prompt.
 */
#include "release/command_table.h"

namespace tsy::release {
namespace {

constexpr std::string_view kElsewhere[] = {"pack"};

// A raw string, so the backslashes in the paths need no escaping.
constexpr std::string_view kExample = R"(  tsy-release sign --key publisher.key --version 1.2.0 --platform windows-x86_64-nsis ^
      dist\tsy-desktop-1.2.0-setup.exe
  tsy-release manifest --out dist\windows-x86_64.json --version 1.2.0 --notes-file NOTES ^
      --platform windows-x86_64-nsis --url https://updates.example.com/tsy-desktop-1.2.0-setup.exe ^
      --signature dist\tsy-desktop-1.2.0-setup.exe.minisig
  tsy-release verify --pubkey publisher.pub dist\windows-x86_64.json dist
)";

}  // namespace

const PlatformCommands& platform_commands() {
  static const PlatformCommands commands{.own = {}, .elsewhere = kElsewhere, .example = kExample};
  return commands;
}

}  // namespace tsy::release
