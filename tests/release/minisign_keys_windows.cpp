/*
 * Copies the ready-made pair from MINISIGN_KEYS_DIR to the caller's paths, public key first, and
 * throws with the system's reason if either copy fails.
 */
#include <stdexcept>

#include "minisign_keys.h"
#include "util/path_text.h"

namespace tsy::testing {

void minisign_key_pair(const KeyFiles& keys) {
  namespace fs = std::filesystem;
  const fs::path made = path_from_text(MINISIGN_KEYS_DIR);
  std::error_code error;
  // Without options copy_file refuses to overwrite, so the target must not exist.
  fs::copy_file(made / "minisign.pub", keys.pub, error);
  if (!error) fs::copy_file(made / "minisign.key", keys.sec, error);
  if (error) throw std::runtime_error("no key pair from minisign in " + path_text(made) + ": " + error.message());
}

}  // namespace tsy::testing
