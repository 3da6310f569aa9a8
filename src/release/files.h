// Whole-file reads with a size bound, and files replaced atomically (a temporary file in
// the same folder, flushed, then renamed over the target). Any thread may call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace tsy::release {

// The whole file; fails with "<path>: <reason>" when it cannot be read or is larger than
// `max_size` bytes.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path,
                                                        std::uint64_t max_size);

// A file being written beside its final path. commit() flushes it and renames it over the
// target; a file never committed is removed when the object goes.
class PendingFile {
 public:
  // Creates the temporary file with permissions `mode` (e.g. 0600 for a secret key).
  static std::expected<PendingFile, std::string> create(const std::filesystem::path& target, unsigned mode);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  int fd() const { return fd_.get(); }
  std::expected<void, std::string> write(std::string_view bytes);
  std::expected<void, std::string> commit();

 private:
  PendingFile(std::filesystem::path target, std::string temp, platform::UniqueFd fd);
  std::filesystem::path target_;
  std::string temp_;  // empty once committed or moved from
  platform::UniqueFd fd_;
};

// Writes `bytes` through a PendingFile.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                              unsigned mode);

}  // namespace tsy::release
