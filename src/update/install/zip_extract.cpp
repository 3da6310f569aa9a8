/*
 * Unpacks a ZIP archive with libzip in two passes over the same entries. The first checks names,
 * file types, encryption and recorded sizes and collects the entry data; the second creates
 * folders and writes files from that data. extract_entry holds each file to the recorded size that
 * the first pass added up, so the total limit also covers the bytes really written. Errors come
 * back as text, and a stop is reported the same way, as kUnpackStopped.
 */
#include "update/install/zip_extract.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "util/archive_paths.h"
#include "util/c_handle.h"
#include "util/path_text.h"
#include "util/system_message.h"

namespace tsy::update {
namespace {

using Archive = CHandle<zip_t, zip_discard>;
using Entry = CHandle<zip_file_t, zip_fclose>;

std::string archive_error(zip_error_t* error) {
  // Copied at once, since the text belongs to the error object and is released with it.
  const std::string detail = zip_error_strerror(error);
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_WRITE:
    case ZIP_ER_TELL:
    case ZIP_ER_MEMORY: return "i/o error";
    case ZIP_ER_NOENT: return "specified file not found in archive";
    case ZIP_ER_EXISTS: return "invalid Zip archive: duplicate entry names";
    case ZIP_ER_WRONGPASSWD: return "provided password is incorrect";
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_OPNOTSUPP: return "unsupported Zip archive: " + detail;
    default: return "invalid Zip archive: " + detail;
  }
}

// For zip_open, which reports a bare code because there is no archive yet to ask for an error. The
// message is built before zip_error_fini frees what the error object holds.
std::string archive_error(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = archive_error(&error);
  zip_error_fini(&error);
  return text;
}

// File type bits of an entry made on a Unix system: 0 (none recorded), a regular file or a
// directory pass; symbolic links, devices, sockets and pipes do not.
bool plain_entry(zip_t* archive, zip_uint64_t index) {
  constexpr zip_uint32_t kTypeMask = 0170000, kRegular = 0100000, kDirectory = 0040000;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  // Attributes that cannot be read count as not plain, so the entry is refused.
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  if (system != ZIP_OPSYS_UNIX) return true;
  // Unix systems store the file mode in the upper 16 bits. Mode 0100644 gives type 0100000, a
  // regular file; a symbolic link with mode 0120777 gives 0120000 and is refused.
  const zip_uint32_t type = (attributes >> 16) & kTypeMask;
  return type == 0 || type == kRegular || type == kDirectory;
}

std::expected<void, std::string> extract_entry(zip_t* archive, zip_uint64_t index, const zip_stat_t& stat,
                                               const std::filesystem::path& target, std::stop_token stop) {
  // Opened before the target is created, so an entry that libzip cannot open leaves no empty file
  // behind.
  Entry entry(zip_fopen_index(archive, index, 0));
  if (!entry) return std::unexpected(archive_error(zip_get_error(archive)));
  const auto file = platform::create_private_file(target);
  if (!file) {
    // The target must not exist yet, so a second entry that leads to the same file fails here
    // instead of overwriting the first.
    if (file.error() == EEXIST) return std::unexpected("invalid Zip archive: duplicate entry " + std::string(stat.name));
    return std::unexpected(os_error_text(file.error()));
  }
  std::vector<char> buffer(64 * 1024);
  zip_uint64_t written = 0;
  for (;;) {
    // A large entry takes seconds: a cancel must not wait for its end.
    if (stop.stop_requested()) return std::unexpected(kUnpackStopped);
    const zip_int64_t count = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (count < 0) return std::unexpected(archive_error(zip_file_get_error(entry.get())));
    if (count == 0) break;
    written += static_cast<zip_uint64_t>(count);
    // Tested before the write, so no more than the recorded size reaches the disk. With a recorded
    // size of 100 and reads of 60 and 50 bytes, the second makes 110 and is refused, leaving 60
    // bytes in the file.
    if (written > stat.size) {
      return std::unexpected("invalid Zip archive: entry " + std::string(stat.name) + " is longer than its recorded size");
    }
    if (!platform::write_all(file->get(), std::string_view(buffer.data(), static_cast<size_t>(count)))) {
      return std::unexpected(os_error_text(errno));
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> extract_zip(const std::filesystem::path& archive_file,
                                             const std::filesystem::path& directory, std::uint64_t max_size,
                                             std::stop_token stop) {
  int code = 0;
  // libzip takes UTF-8 names on every platform.
  Archive archive(zip_open(path_text(archive_file).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!archive) return std::unexpected(archive_error(code));

  // Every entry is checked before anything is written.
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  // A negative count would turn into a huge size in the cast, so it is raised to 0. The names in
  // these records belong to the archive and are valid only while it is open.
  std::vector<zip_stat_t> stats(static_cast<size_t>(std::max<zip_int64_t>(count, 0)));
  std::uint64_t total = 0;
  for (zip_uint64_t index = 0; index < stats.size(); ++index) {
    zip_stat_t& stat = stats[index];
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0) return std::unexpected(archive_error(zip_get_error(archive.get())));
    const std::string_view name = stat.name;
    if (!safe_entry_name(name)) {
      return std::unexpected("invalid Zip archive: entry " + std::string(name) + " leaves the extraction directory");
    }
    if (!plain_entry(archive.get(), index)) {
      return std::unexpected("unsupported Zip archive: entry " + std::string(name) +
                             " is a symbolic link or a special file");
    }
    if (stat.encryption_method != ZIP_EM_NONE) return std::unexpected(archive_error(ZIP_ER_NOPASSWD));
    // Subtracting from the limit avoids the overflow that total + stat.size could run into. With a
    // limit of 100 and 70 already counted, 30 more bytes pass and 31 do not; total therefore stays
    // at or below max_size.
    if (stat.size > max_size - std::min(total, max_size)) {
      return std::unexpected("unsupported Zip archive: the entries hold more than " + std::to_string(max_size) +
                             " bytes");
    }
    total += stat.size;
  }

  for (zip_uint64_t index = 0; index < stats.size(); ++index) {
    if (stop.stop_requested()) return std::unexpected(kUnpackStopped);
    const std::string_view name = stats[index].name;
    // Names are UTF-8 (libzip turns those of other archives into UTF-8 too).
    const std::filesystem::path target = directory / path_from_text(name);
    std::error_code made;
    if (name.ends_with('/')) {
      std::filesystem::create_directories(target, made);
      if (made) return std::unexpected(os_error_text(made.value()));
      continue;
    }
    // An archive may list "bin/app.exe" without an entry for "bin/", so the parent is made for
    // each file. A folder that already exists is no error.
    std::filesystem::create_directories(target.parent_path(), made);
    if (made) return std::unexpected(os_error_text(made.value()));
    if (auto extracted = extract_entry(archive.get(), index, stats[index], target, stop); !extracted) return extracted;
  }
  return {};
}

}  // namespace tsy::update
