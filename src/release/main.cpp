// tsy-release: the publisher's tool. Keys, signatures, the release feed manifest, the check
// of a release as the program will check it, and on Linux the per-user bundle archive.
#include <sodium.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_line.h"
#include "platform/standard_streams.h"
#include "release/command_table.h"
#include "release/commands.h"

namespace {

using namespace tsy::release;

// Order matters twice: commands() keeps it for the help, and main() runs the first entry whose
// name matches. A new entry needs a name of at most ten characters, the width print_help() pads
// to.
constexpr Command kShared[] = {
    {"keygen", "make a minisign-compatible key pair; prints the TSY_UPDATE_PUBKEY value", run_keygen},
    {"sign", "sign a package for one release version and platform (FILE.minisig)", run_sign},
    {"manifest", "write or extend the release feed manifest (FEED.json)", run_manifest},
    {"verify", "check a feed and its packages as the program will check them", run_verify},
};

// The shared commands, then this platform's own, in the order the help lists them.
std::vector<Command> commands() {
  std::vector<Command> all(std::begin(kShared), std::end(kShared));
  all.insert(all.end(), platform_commands().own.begin(), platform_commands().own.end());
  return all;
}

void print_help() {
  std::cout << "Usage: tsy-release COMMAND [ARGUMENTS]\n\nThe publisher's tool for Tessaly desktop releases.\n\n"
               "Commands:\n";
  for (const auto& command : commands()) {
    // Pads the name to ten columns: "keygen" is followed by four spaces, "manifest" by two. The
    // subtraction is unsigned, so a longer name would wrap to a huge count.
    std::cout << "  " << command.name << std::string(10 - command.name.size(), ' ') << command.summary << "\n";
  }
  std::cout << "\nA release:\n"
            << platform_commands().example
            << "\n\"tsy-release COMMAND --help\" describes each command. Exit status: 0 done, 1 failed,\n"
               "2 usage error.\n";
}

}  // namespace

// Runs one command and returns its exit status. Help is answered before libsodium is initialised,
// so it works even where that fails; the commands themselves run only after it.
int main(int argc, char** argv) {
  tsy::platform::write_standard_streams_as_bytes();
  const std::vector<std::string> arguments = tsy::platform::program_arguments(argc, argv);
  const std::string command = arguments.empty() ? "" : arguments.front();
  // Drops the command name. With no arguments min() gives 0, so the iterator stays at the end
  // instead of passing it.
  const std::vector<std::string> args(arguments.begin() + std::min<size_t>(arguments.size(), 1), arguments.end());
  if (command == "--help" || command == "-h" || command == "help") {
    print_help();
    return kExitOk;
  }
  if (sodium_init() < 0) {
    std::cerr << "tsy-release: libsodium could not be initialised\n";
    return kExitFailure;
  }
  for (const auto& known : commands()) {
    if (known.name == command) return known.run(args);
  }
  // A name that exists only on another platform gets its own message, but the exit status is the
  // same usage error as for an unknown or missing command.
  const auto& elsewhere = platform_commands().elsewhere;
  if (std::ranges::find(elsewhere, command) != elsewhere.end()) {
    std::cerr << "tsy-release: " << command << " is not available on this platform (see tsy-release --help)\n";
  } else {
    std::cerr << "tsy-release: " << (command.empty() ? "missing command" : "unknown command " + command)
              << " (see tsy-release --help)\n";
  }
  return kExitUsage;
}
