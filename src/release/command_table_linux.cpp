/*
 * Supplies the Linux side of the command list: one extra command, pack, and a worked release from
 * packing to verifying, both handed out through platform_commands.
 */
#include "release/command_table.h"
#include "release/commands.h"

namespace tsy::release {
namespace {

constexpr Command kOwn[] = {
    {"pack", "pack the runnable layout into the per-user bundle (.tar.gz)", run_pack},
};

constexpr std::string_view kExample = R"(  tsy-release pack build/stage -o dist/tsy-desktop-1.2.0-linux-x86_64.tar.gz
  tsy-release sign --key publisher.key --version 1.2.0 --platform linux-x86_64 \
      dist/tsy-desktop-1.2.0-linux-x86_64.tar.gz
  tsy-release manifest --out dist/linux-x86_64.json --version 1.2.0 --notes-file NOTES \
      --platform linux-x86_64 --url https://updates.example.com/tsy-desktop-1.2.0-linux-x86_64.tar.gz \
      --signature dist/tsy-desktop-1.2.0-linux-x86_64.tar.gz.minisig
  tsy-release verify --pubkey publisher.pub dist/linux-x86_64.json dist
)";

}  // namespace

const PlatformCommands& platform_commands() {
  // The struct holds views, not copies, so what they point to needs static storage, which the
  // namespace-scope constants above have.
  static const PlatformCommands commands{.own = kOwn, .elsewhere = {}, .example = kExample};
  return commands;
}

}  // namespace tsy::release
