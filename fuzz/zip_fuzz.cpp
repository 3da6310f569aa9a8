// libFuzzer target for the ZIP reader: the bytes are an update package, extracted into a
// fresh folder that is removed after each input. Nothing may land beside that folder, no
// symbolic link or special file may be made, and the files written hold at most the size
// limit. A crash, a sanitizer report or a broken invariant (abort) is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "update/client/installer.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxSize = 64 * 1024;

// A private folder for this process, removed when it ends normally; each input is
// extracted into a fresh folder inside it.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "tsy-zip-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const ScratchFolder scratch;

// Bytes in the regular files below `folder`; aborts on anything that is neither a regular
// file nor a folder.
std::uintmax_t written_bytes(const fs::path& folder) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const auto status = entry.symlink_status();
    if (fs::is_regular_file(status)) {
      total += entry.file_size();
    } else if (!fs::is_directory(status)) {
      std::abort();
    }
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path target = scratch.path() / "out";
  fs::create_directory(target);
  const auto extracted =
      tsy::update::extract_zip(std::string_view(reinterpret_cast<const char*>(data), size), target, kMaxSize);
  if (!extracted && extracted.error().empty()) std::abort();
  // An entry that escaped the target with ".." would sit beside it.
  for (const auto& entry : fs::directory_iterator(scratch.path())) {
    if (entry.path() != target) std::abort();
  }
  if (written_bytes(target) > kMaxSize) std::abort();
  fs::remove_all(target);
  return 0;
}
