#include <windows.h>

#include "platform/mapped_file.h"
#include "platform/unique_handle.h"

namespace tsy::platform {

MappedFile::MappedFile(const std::filesystem::path& path) {
  const UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return;
  size_ = static_cast<std::size_t>(size.QuadPart);
  // A mapping of 0 bytes is refused; an empty file is an empty view.
  if (size_ > 0) {
    // The view keeps the mapping alive; neither handle is needed once it exists.
    const UniqueHandle mapping(::CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (mapping) data_ = static_cast<const unsigned char*>(::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
  }
  ok_ = size_ == 0 || data_ != nullptr;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::UnmapViewOfFile(data_);
}

}  // namespace tsy::platform
