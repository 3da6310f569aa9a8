// Scratch space for tests: a fresh temporary directory, and whole-file reads and writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tsy::testing {

// A fresh directory under the system temporary directory, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Creates or truncates the file (and its missing parent folders) and writes `bytes`.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Waits (generously, 60 s) until `path` exists; false when it never did.
bool wait_for_file(const std::filesystem::path& path);
// The file's lines without their line feeds.
std::vector<std::string> read_lines(const std::filesystem::path& path);

// `count` nested folder names of 60 characters, none of them ASCII only: 5 of them take a
// path past 260 characters, Windows' limit for paths without the long-path form.
std::filesystem::path long_folders(int count = 5);

}  // namespace tsy::testing
