/*
 * Runs the minisign program named by the build to make a pair, and turns a non-zero exit into an
 * exception.
 */
#include <stdexcept>

#include "minisign_keys.h"
#include "run_program.h"

namespace tsy::testing {

void minisign_key_pair(const KeyFiles& keys) {
  const Outcome made = run_program({MINISIGN_EXECUTABLE, "-G", "-W", "-p", keys.pub, "-s", keys.sec});
  if (made.status != 0) throw std::runtime_error("minisign -G failed: " + made.err);
}

}  // namespace tsy::testing
