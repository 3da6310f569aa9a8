// Gzip tar archives for the tests, hostile entries included.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tsy::testing {

struct TarEntry {
  enum class Type { File, Folder, Symlink, Hardlink, Fifo };
  std::string name{};
  std::string data{};  // a file's bytes; a link's target
  Type type = Type::File;
  int mode = 0644;
};

void write_tar_gz(const std::filesystem::path& file, const std::vector<TarEntry>& entries);

// A bundle of one version: an executable "tsy-desktop" shell script with `script` as its
// body, and a folder with a file.
std::vector<TarEntry> bundle_entries(const std::string& script);

}  // namespace tsy::testing
