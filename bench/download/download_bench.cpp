// Downloads one package with the update client, checks its minisign signature and turns it
// into the installer file, as the install task does, with hand-off hooks that start
// nothing. Used by bench/download/run.
//
//   tsy_download_bench <url> <pubkey text file> <signature text file>
//   tsy_download_bench --idle
//   tsy_download_bench --check <feed url>
//
// The two files hold the base64 texts the configuration and the feed carry; the package
// must be a plain installer ("MZ" first). TMPDIR receives the hand-off folder, which is
// left for the caller to remove (outside the timing, as the other tools' output is). Prints
// "ok" and exits 0 when the package verifies. --idle sets up the
// same libraries and the client, then exits: the client's idle memory figure. --check asks
// the release feed at <feed url> once, as a check does, and prints its answer ("found
// <version>", "up to date" or the error text); it exits 0 whatever the feed answered.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "update/client/client.h"
#include "update/install/make_installer.h"

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string value = text.str();
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  const bool idle = argc == 2 && std::string(argv[1]) == "--idle";
  const bool check = argc == 3 && std::string(argv[1]) == "--check";
  if (argc != 4 && !idle && !check) {
    std::fprintf(stderr, "usage: %s <url> <pubkey text file> <signature text file> | --idle | --check <feed url>\n",
                 argv[0]);
    return 2;
  }
  auto config = tsy::make_config();
  if (!config) return 1;
  if (check) config->updater.endpoints = {argv[2]};
  if (!check) {
    // What the install needs besides the offer (the setup program's installer below takes
    // the plain installer's hand-off whatever this build installs as); the bench's
    // signatures name no release.
    config->product_name = "bench";
    config->updater.require_bound_signatures = false;
    config->updater.max_package_size = 1ULL << 31;
    if (!idle) config->updater.pubkey = slurp(argv[2]);
  }
  const tsy::update::SetupProgramParts parts{
      .stop_backend = [] {},
      .cleanup_before_exit = [] {},
      .open = [](const std::string&, const std::string&) {},
      .exit_process = [](int) {},
  };
  auto client = tsy::update::make_update_client(*config, tsy::update::this_platform(*config),
                                                tsy::update::make_installer(parts, tsy::update::install_settings(*config, {})));
  if (!client) return 1;
  if (check) {
    auto answer = (*client)->check(std::stop_token());
    if (!answer) {
      std::printf("%s\n", answer.error().text.c_str());
    } else {
      std::printf("%s\n", *answer ? ("found " + (*answer)->version.to_string()).c_str() : "up to date");
    }
    return 0;
  }
  tsy::update::UpdateOffer offer;
  if (idle) {
    // The libraries' set-up, as a real download does it before its first byte.
    offer.download_url = "https://127.0.0.1:1/";
    auto refused = (*client)->download_and_install(
        offer, [](std::uint64_t, std::optional<std::uint64_t>) {}, [](tsy::update::InstallStep) { return true; },
        std::stop_token());
    return refused ? 1 : 0;
  }

  offer.download_url = argv[1];
  offer.signature = slurp(argv[3]);
  offer.version = tsy::Version::parse("1.0.0").value();
  auto installed = (*client)->download_and_install(
      offer, [](std::uint64_t, std::optional<std::uint64_t>) {}, [](tsy::update::InstallStep) { return true; },
      std::stop_token());
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().text.c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
