// Where the backend's shipped files and per-user data live, and seeding its profile.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace tsy::backend {

struct BackendDirs {
  std::filesystem::path resource;  // shipped, read-only
  std::filesystem::path seed;      // resource/backend/profile
  std::filesystem::path home;      // app data/tsy-home, handed to the runtime as TSY_HOME
  std::filesystem::path profile;   // home/profiles/desktop
};

// Derives the directories from the shell's resource and data directories, touching no
// file. Fails with the launch error text.
std::expected<BackendDirs, std::string> resolve_dirs(platform::Shell& shell);

// Brings the profile up to date from the flat seed directory: every regular seed file whose
// copy is missing or differs is copied over it, except that "cordis.patch.yml" is only
// copied when missing. Never deletes. Gives the names written in enumeration order, or the
// error text (the system's message, or the empty-seed text).
std::expected<std::vector<std::string>, std::string> seed_profile(const std::filesystem::path& seed,
                                                                  const std::filesystem::path& profile);


}  // namespace tsy::backend
