// Shared helpers of the tsy-release tests: the tool and minisign run as programs, key pairs
// made by either, a release folder with signed packages.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "run_program.h"
#include "temp_dir.h"
#include "util/base64.h"

namespace tsy::testing {

inline Outcome tsy_release(std::vector<std::string> args, const EnvChanges& env = {},
                           const std::string& input = {}) {
  args.insert(args.begin(), TSY_RELEASE_EXECUTABLE);
  return run_program(args, input, env);
}

inline Outcome minisign(std::vector<std::string> args, const std::string& input = {}) {
  args.insert(args.begin(), MINISIGN_EXECUTABLE);
  return run_program(args, input);
}

// Base64 of a whole file, as the program's settings and the manifest hold key and signature files.
inline std::string base64_of_file(const std::filesystem::path& path) {
  return base64_encode(read_file(path));
}

struct KeyFiles {
  std::filesystem::path pub, sec;
};

// A key pair without a password, made by tsy-release keygen -W or by minisign -G -W.
inline KeyFiles make_keys(const TempDir& dir, const std::string& name, bool with_minisign) {
  KeyFiles keys{dir / (name + ".pub"), dir / (name + ".key")};
  const Outcome made = with_minisign ? minisign({"-G", "-W", "-p", keys.pub, "-s", keys.sec})
                                     : tsy_release({"keygen", "-W", "-p", keys.pub, "-s", keys.sec});
  if (made.status != 0) throw std::runtime_error("key generation failed: " + made.err);
  return keys;
}

}  // namespace tsy::testing
