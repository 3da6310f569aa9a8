// Key pairs made by the real minisign tool (minisign -G -W), for the tests that read them.
// On Linux minisign makes each pair at once; Windows has no minisign, so there a pair made by
// it on the build machine before the tests (the fixture test release.minisign_keys) is copied.
#pragma once

#include <filesystem>

namespace tsy::testing {

struct KeyFiles {
  std::filesystem::path pub, sec;
};

// Writes a minisign key pair without a password to `keys`; throws when it cannot.
void minisign_key_pair(const KeyFiles& keys);

}  // namespace tsy::testing
