/*
 * Unpacks a tar stream entry by entry through one libarchive reader. extract_tar_gz checks the
 * name, type and size in each header before it creates anything, then has write_entry pull the
 * file's data from the same reader, which must happen before the next header is read. The size
 * limit is counted from the recorded sizes, and write_entry in turn holds each entry to its own.
 * The first failure ends the run and leaves what was already written.
 */
#include "bundle/tar_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/unique_fd.h"
#include "util/archive_paths.h"
#include "util/c_handle.h"
#include "util/system_message.h"

namespace tsy::bundle {
namespace {

using Reader = CHandle<archive, archive_read_free>;

// archive_error_string may return null, which must not be added to a std::string.
std::string archive_text(archive* reader) {
  const char* text = archive_error_string(reader);
  return std::string("invalid bundle archive: ") + (text ? text : "unreadable");
}

// `budget` starts as the entry's recorded size and counts down to what may still be written.
std::expected<void, std::string> write_entry(archive* reader, const std::filesystem::path& target, mode_t mode,
                                             std::uint64_t& budget, const std::string& name, std::stop_token stop) {
  // O_EXCL makes a name that was already extracted fail with EEXIST instead of overwriting the
  // first file. The process's umask still applies to `mode`.
  const platform::UniqueFd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) {
    if (errno == EEXIST) return std::unexpected("invalid bundle archive: duplicate entry " + name);
    return std::unexpected(os_error_text(errno));
  }
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    // A large entry takes seconds: a cancel must not wait for its end.
    if (stop.stop_requested()) return std::unexpected(kUnpackStopped);
    const la_ssize_t count = archive_read_data(reader, buffer.data(), buffer.size());
    if (count < 0) return std::unexpected(archive_text(reader));
    if (count == 0) break;
    // Tested before the write, so no byte past the recorded size reaches the disk and the unsigned
    // subtraction below cannot wrap: with 100 left, a block of 101 is refused.
    if (static_cast<std::uint64_t>(count) > budget) {
      return std::unexpected("invalid bundle archive: entry " + name + " is longer than its recorded size");
    }
    budget -= static_cast<std::uint64_t>(count);
    if (!platform::write_all(file.get(), std::string_view(buffer.data(), static_cast<size_t>(count)))) {
      return std::unexpected(os_error_text(errno));
    }
  }
  if (::fsync(file.get()) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

}  // namespace

bool looks_like_gzip(std::string_view head) { return head.starts_with("\x1f\x8b"); }

std::expected<void, std::string> extract_tar_gz(const std::filesystem::path& archive_file,
                                                const std::filesystem::path& directory, std::uint64_t max_size,
                                                std::stop_token stop) {
  Reader reader(archive_read_new());
  if (!reader) return std::unexpected(os_error_text(ENOMEM));
  // Only the gzip filter and the tar format are enabled, so another kind of archive, such as a
  // zip, ends in an error.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archive_file.c_str(), 256 * 1024) != ARCHIVE_OK) {
    return std::unexpected(archive_text(reader.get()));
  }

  std::uint64_t total = 0;
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(kUnpackStopped);
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // Even ARCHIVE_WARN ends the extraction: a header libarchive has doubts about is not used.
    if (status != ARCHIVE_OK) return std::unexpected(archive_text(reader.get()));

    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    while (name.starts_with("./")) name.erase(0, 2);
    if (name.empty()) continue;  // the archive's own root, "./"
    // Checked after the "./" prefixes are gone, on the very name that is joined to the directory
    // below.
    if (!safe_entry_name(name)) {
      return std::unexpected("invalid bundle archive: entry " + name + " leaves the extraction directory");
    }
    const mode_t type = archive_entry_filetype(entry);
    // A hard link can carry the type of a regular file, so it is asked for separately.
    if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFREG && type != AE_IFDIR)) {
      return std::unexpected("unsupported bundle archive: entry " + name + " is a link or a special file");
    }

    const std::filesystem::path target = directory / name;
    std::error_code made;
    if (type == AE_IFDIR) {
      // A folder that already exists is no error, for instance when a file inside it came first.
      std::filesystem::create_directories(target, made);
      if (made) return std::unexpected(os_error_text(made.value()));
      continue;
    }
    const la_int64_t size = archive_entry_size(entry);
    // Subtracting from the limit avoids the overflow that total + size could have. With a limit of
    // 100 and 70 used, 30 more bytes fit and 31 are refused.
    if (size < 0 || static_cast<std::uint64_t>(size) > max_size - std::min(total, max_size)) {
      return std::unexpected("unsupported bundle archive: the entries hold more than " + std::to_string(max_size) +
                             " bytes");
    }
    total += static_cast<std::uint64_t>(size);
    // An archive may list a file without listing its folders.
    std::filesystem::create_directories(target.parent_path(), made);
    if (made) return std::unexpected(os_error_text(made.value()));
    // Any one execute bit is enough: 0711 becomes 0755 and 0640 becomes 0644. Set-user-ID and
    // similar bits are dropped.
    const mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
    std::uint64_t budget = static_cast<std::uint64_t>(size);
    if (auto written = write_entry(reader.get(), target, mode, budget, name, stop); !written) return written;
  }
  return {};
}

}  // namespace tsy::bundle
