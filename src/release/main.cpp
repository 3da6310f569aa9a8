// tsy-release: the publisher's tool. Keys, signatures, the release feed manifest, the check
// of a release as the program will check it, and the per-user bundle archive.
#include <sodium.h>

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "release/commands.h"

namespace {

constexpr std::string_view kHelp = R"(Usage: tsy-release COMMAND [ARGUMENTS]

The publisher's tool for Tessaly desktop releases.

Commands:
  keygen    make a minisign-compatible key pair; prints the TSY_UPDATE_PUBKEY value
  sign      sign a package for one release version and platform (FILE.minisig)
  manifest  write or extend the release feed manifest (FEED.json)
  verify    check a feed and its packages as the program will check them
  pack      pack the runnable layout into the per-user bundle (.tar.gz)

A release:
  tsy-release pack build/stage -o dist/tsy-desktop-1.2.0-linux-x86_64.tar.gz
  tsy-release sign --key publisher.key --version 1.2.0 --platform linux-x86_64 \
      dist/tsy-desktop-1.2.0-linux-x86_64.tar.gz
  tsy-release manifest --out dist/linux-x86_64.json --version 1.2.0 --notes-file NOTES \
      --platform linux-x86_64 --url https://updates.example.com/tsy-desktop-1.2.0-linux-x86_64.tar.gz \
      --signature dist/tsy-desktop-1.2.0-linux-x86_64.tar.gz.minisig
  tsy-release verify --pubkey publisher.pub dist/linux-x86_64.json dist

"tsy-release COMMAND --help" describes each command. Exit status: 0 done, 1 failed,
2 usage error.
)";

}  // namespace

int main(int argc, char** argv) {
  using namespace tsy::release;
  const std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kHelp;
    return kExitOk;
  }
  if (sodium_init() < 0) {
    std::cerr << "tsy-release: libsodium could not be initialised\n";
    return kExitFailure;
  }
  if (command == "keygen") return run_keygen(args);
  if (command == "sign") return run_sign(args);
  if (command == "manifest") return run_manifest(args);
  if (command == "verify") return run_verify(args);
  if (command == "pack") return run_pack(args);
  std::cerr << "tsy-release: "
            << (command.empty() ? "missing command" : "unknown command " + std::string(command))
            << " (see tsy-release --help)\n";
  return kExitUsage;
}
