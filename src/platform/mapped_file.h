// A whole file mapped read-only into memory.
#pragma once

#include <cstddef>
#include <filesystem>

namespace tsy::platform {

// Maps `path` when built; ok() tells whether that worked (an empty file is an empty view).
// Unmapped when it goes. The file must not shrink while mapped.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool ok() const { return ok_; }
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  bool ok_ = false;
};

}  // namespace tsy::platform
