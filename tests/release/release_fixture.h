// Shared helpers of the tsy-release tests: the tool run as a program, key pairs made by it or
// by minisign, a release folder with signed packages.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "minisign_keys.h"
#include "run_program.h"
#include "temp_dir.h"
#include "util/base64.h"
#include "util/path_text.h"

namespace tsy::testing {

// A path as an argument of the tool: its UTF-8 text.
inline std::string arg(const std::filesystem::path& path) { return path_text(path); }

inline Outcome tsy_release(std::vector<std::string> args, const EnvChanges& env = {},
                           const std::string& input = {}) {
  args.insert(args.begin(), TSY_RELEASE_EXECUTABLE);
  return run_program(args, input, env);
}

// Base64 of a whole file, as the program's settings and the manifest hold key and signature files.
inline std::string base64_of_file(const std::filesystem::path& path) {
  return base64_encode(read_file(path));
}

// A key pair without a password, made by tsy-release keygen -W or by minisign -G -W.
inline KeyFiles make_keys(const TempDir& dir, const std::string& name, bool with_minisign) {
  KeyFiles keys{dir / (name + ".pub"), dir / (name + ".key")};
  if (with_minisign) {
    minisign_key_pair(keys);
    return keys;
  }
  const Outcome made = tsy_release({"keygen", "-W", "-p", arg(keys.pub), "-s", arg(keys.sec)});
  if (made.status != 0) throw std::runtime_error("key generation failed: " + made.err);
  return keys;
}

}  // namespace tsy::testing
