/*
 * Maps a whole file read-only for the life of the object; a step that fails leaves ok_ false.
 */
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "platform/unique_fd.h"

namespace tsy::platform {

MappedFile::MappedFile(const std::filesystem::path& path) {
  // Closed on return; the mapping does not need the descriptor.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return;
  size_ = static_cast<std::size_t>(info.st_size);
  // mmap refuses a length of 0; an empty file is an empty view.
  if (size_ > 0) {
    void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (at != MAP_FAILED) data_ = static_cast<const unsigned char*>(at);
  }
  // After a failed mmap size_ still holds the file's length, so check ok() first.
  ok_ = size_ == 0 || data_ != nullptr;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
}

}  // namespace tsy::platform
