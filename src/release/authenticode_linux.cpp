#include "release/authenticode.h"

namespace tsy::release {

// Windows' judgement needs Windows (tsy-release.exe verify); osslsigncode verify shows a
// package's signature here.
std::optional<AuthenticodeState> authenticode_state(const std::filesystem::path&) { return std::nullopt; }

}  // namespace tsy::release
