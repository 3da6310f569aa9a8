// libFuzzer target for the ZIP reader. The first byte picks how the rest makes a package:
// bit 0 clear, the rest is the package itself; set, the rest lists entries that libzip
// writes into a well-formed archive, so that names, types and sizes reach the reader's own
// checks past libzip's consistency checks. Each entry is: a kind byte (bits 0-1 the type
// recorded in the Unix attributes: none, regular file, folder, symbolic link; bit 2 deflate
// instead of store; bit 3 a folder entry added as such), a name-length byte, the name, a
// content-length byte, the content.
// The package is extracted into a fresh folder that is removed after each input. Nothing
// may land outside that folder, no symbolic link or special file may be made, and the
// files written hold at most the size limit. A crash, a sanitizer report or a broken
// invariant (abort) is a finding.
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/install/zip_extract.h"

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

struct SourceDeleter {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
struct ArchiveDeleter {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

// Reads the entry list (see the top of this file) and writes it as an archive; the names
// libzip took. Entries libzip refuses (a repeated name, say) are left out.
std::optional<std::string> build_archive(std::string_view spec, std::vector<std::string>& names) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceDeleter> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  zip_error_fini(&error);
  if (!buffer) return std::nullopt;
  zip_error_init(&error);
  std::unique_ptr<zip_t, ArchiveDeleter> archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  zip_error_fini(&error);
  if (!archive) return std::nullopt;
  zip_source_keep(buffer.get());  // the archive takes one reference; this function keeps its own

  auto take = [&](std::size_t count) {
    const std::string_view piece = spec.substr(0, count);
    spec.remove_prefix(piece.size());
    return piece;
  };
  while (spec.size() >= 2) {
    const auto kind = static_cast<std::uint8_t>(take(1)[0]);
    const std::string name(take(static_cast<std::uint8_t>(take(1)[0])));
    const std::string_view content = spec.empty() ? "" : take(static_cast<std::uint8_t>(take(1)[0]));
    if (name.empty() || name.find('\0') != std::string::npos) continue;

    zip_int64_t index = -1;
    if (kind & 8) {
      index = zip_dir_add(archive.get(), name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* data = zip_source_buffer(archive.get(), content.data(), content.size(), 0);
      if (data == nullptr) continue;
      index = zip_file_add(archive.get(), name.c_str(), data, ZIP_FL_ENC_RAW);
      if (index < 0) {
        zip_source_free(data);
        continue;
      }
      zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), (kind & 4) ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    if (index < 0) continue;
    constexpr zip_uint32_t kTypes[] = {0, 0100644, 0040755, 0120777};
    zip_file_set_external_attributes(archive.get(), static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     kTypes[kind & 3] << 16);
    names.push_back(name);
  }
  if (zip_close(archive.get()) != 0) return std::nullopt;
  archive.release();  // zip_close freed it

  // An archive without entries is written as nothing at all.
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(buffer.get(), &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) return std::string();
  std::string bytes(stat.size, '\0');
  if (zip_source_open(buffer.get()) != 0) return std::nullopt;
  const zip_int64_t read = zip_source_read(buffer.get(), bytes.data(), bytes.size());
  zip_source_close(buffer.get());
  if (read != static_cast<zip_int64_t>(bytes.size())) return std::nullopt;
  return bytes;
}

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

// Whether `path`, resolved, lies inside `folder` (itself resolved).
bool inside(const fs::path& path, const fs::path& folder) {
  const fs::path resolved = fs::weakly_canonical(path);
  const auto [end, ignored] = std::mismatch(folder.begin(), folder.end(), resolved.begin(), resolved.end());
  return end == folder.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> names;
  std::string package(rest);
  if (data[0] & 1) {
    auto built = build_archive(rest, names);
    if (!built) return 0;
    package = std::move(*built);
  }

  const fs::path target = scratch.path() / "out";
  fs::create_directory(target);
  const auto extracted = tsy::update::extract_zip(package, target, kMaxSize);
  if (!extracted && extracted.error().empty()) std::abort();
  // An entry that escaped the target with ".." would sit beside it.
  for (const auto& entry : fs::directory_iterator(scratch.path())) {
    if (entry.path() != target) std::abort();
  }
  if (written_bytes(target) > kMaxSize) std::abort();
  // Every entry of an accepted archive landed inside the target.
  if (extracted) {
    const fs::path resolved_target = fs::canonical(target);
    for (const auto& name : names) {
      if (!inside(target / name, resolved_target)) std::abort();
    }
  }
  fs::remove_all(target);
  return 0;
}
