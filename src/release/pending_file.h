// A file written in pieces beside its final path and renamed over it once complete: the
// per-user bundle, which is too large to be held in memory. Any thread may call.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace tsy::release {

// commit() flushes the file and renames it over the target; a file never committed is removed
// when the object goes.
class PendingFile {
 public:
  // Creates the temporary file with permissions `mode`.
  static std::expected<PendingFile, std::string> create(const std::filesystem::path& target, unsigned mode);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  int fd() const { return fd_.get(); }
  std::expected<void, std::string> commit();

 private:
  PendingFile(std::filesystem::path target, std::string temp, platform::UniqueFd fd);
  std::filesystem::path target_;
  std::string temp_;  // empty once committed or moved from
  platform::UniqueFd fd_;
};

}  // namespace tsy::release
