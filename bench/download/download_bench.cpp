// Downloads one package with the update client and checks its minisign signature, as the
// install task does, without the hand-off. Used by bench/download/run.
//
//   tsy_download_bench <url> <pubkey text file> <signature text file>
//
// The two files hold the base64 texts the configuration and the feed carry. Prints
// "ok <bytes>" and exits 0 when the package verifies.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "update/client/download.h"
#include "update/client/signature.h"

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
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <url> <pubkey text file> <signature text file>\n", argv[0]);
    return 2;
  }
  tsy::update::UpdateOffer offer;
  offer.download_url = argv[1];
  offer.pubkey = slurp(argv[2]);
  offer.signature = slurp(argv[3]);
  offer.max_package_size = 1ULL << 30;

  auto package = tsy::update::download_package(offer, [](std::uint64_t, std::optional<std::uint64_t>) {}, [] {});
  if (!package) {
    std::fprintf(stderr, "%s\n", package.error().c_str());
    return 1;
  }
  if (auto verified = tsy::update::verify_signature(*package, offer.pubkey, offer.signature); !verified) {
    std::fprintf(stderr, "%s\n", verified.error().c_str());
    return 1;
  }
  std::printf("ok %zu\n", package->size());
  return 0;
}
