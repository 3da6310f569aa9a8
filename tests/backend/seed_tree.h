// A seed directory with three files and a profile that does not exist yet, for the seeding
// tests of every platform.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "util/path_text.h"

namespace tsy::backend {

using Names = std::vector<std::string>;

struct SeedTree {
  SeedTree() {
    testing::write_file(seed / "settings.yml", "theme: system\n");
    testing::write_file(seed / "cordis.patch.yml", "patches: []\n");
    testing::write_file(seed / "welcome.md", "# Welcome\n");
  }

  // The seed's regular files in the order the directory lists them.
  Names listed() const {
    Names names;
    for (const auto& entry : std::filesystem::directory_iterator(seed)) {
      if (entry.is_regular_file() && !entry.is_symlink()) names.push_back(path_text(entry.path().filename()));
    }
    return names;
  }

  testing::TempDir root;
  std::filesystem::path seed = root / "seed";
  std::filesystem::path home = root / "data" / "tsy-home";
  std::filesystem::path profile = home / "profiles" / "desktop";
};

// The seeding tests of every platform share their fixture (gtest asks one per suite).
class SeedProfile : public ::testing::Test, protected SeedTree {};

}  // namespace tsy::backend
