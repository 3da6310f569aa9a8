/*
 * Turns a stage folder into a gzip-compressed tar whose bytes depend as little as possible on the
 * machine that packs it. pack_stage() resolves both paths, has list_stage() collect and sort the
 * tree, and only then creates the output, so a refused stage costs no file. add_entry() writes one
 * header and its data at a time and checks again what the listing saw, since files may change in
 * between. The archive must be closed successfully before the pending file is committed.
 */
#include "release/pack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/unique_fd.h"
#include "release/pending_file.h"

namespace tsy::release {
namespace {

namespace fs = std::filesystem;

// archive_write_free() also closes an archive still open, but its result is lost here;
// pack_stage() therefore closes explicitly on the path that succeeds.
struct ArchiveFree {
  void operator()(archive* handle) const { archive_write_free(handle); }
};
struct EntryFree {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

struct StageEntry {
  std::string name;  // relative, '/'-separated; folders end in '/'
  fs::path path;
  bool directory = false;
};

std::expected<std::vector<StageEntry>, std::string> list_stage(const fs::path& stage_dir) {
  std::vector<StageEntry> entries;
  std::error_code error;
  fs::recursive_directory_iterator walk(stage_dir, error);
  // A failed step ends the loop through `error`, which is reported after it, so a partly walked
  // tree is never returned as complete.
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::path& path = walk->path();
    // symlink_status() looks at the link itself; status() would follow it and let it pass as its
    // target.
    const auto status = fs::symlink_status(path, error);
    if (error) break;
    const std::string name = fs::relative(path, stage_dir).generic_string();
    if (fs::is_directory(status)) {
      entries.push_back({name + "/", path, true});
    } else if (fs::is_regular_file(status)) {
      entries.push_back({name, path, false});
    } else {
      return std::unexpected(path.string() + ": only folders and regular files can be packed" +
                             (fs::is_symlink(status) ? " (this is a symbolic link)" : ""));
    }
  }
  if (error) return std::unexpected(stage_dir.string() + ": " + error.message());
  // Directory iteration order is unspecified, so sorting makes it repeatable. The trailing '/'
  // keeps a folder ahead of its contents: "backend/" is a prefix of "backend/a" and sorts first.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

// The whole text must be a non-negative number: "1700000000" is used, while "", "12x", "-1" or an
// overflowing value count as unset, and files then keep their own times.
std::optional<std::int64_t> source_date_epoch() {
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  if (text == nullptr) return std::nullopt;
  std::int64_t value = 0;
  const auto end = text + std::strlen(text);
  const auto [at, failed] = std::from_chars(text, end, value);
  if (failed != std::errc() || at != end || value < 0) return std::nullopt;
  return value;
}

std::string archive_failure(archive* handle, const std::string& what) {
  const char* text = archive_error_string(handle);
  return what + ": " + (text != nullptr ? text : "archive error");
}

std::expected<void, std::string> add_entry(archive* out, const StageEntry& entry,
                                           std::optional<std::int64_t> mtime) {
  // Mode, size and data all come from this one descriptor, so they describe the same file even if
  // the path is replaced meanwhile. O_NOFOLLOW makes the open fail if the last component has
  // become a symbolic link.
  platform::UniqueFd fd(::open(entry.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0)
    return std::unexpected(entry.path.string() + ": " + std::strerror(errno));
  if (entry.directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
    return std::unexpected(entry.path.string() + ": changed while packing");
  }

  EntryPtr header(archive_entry_new());
  archive_entry_set_pathname(header.get(), entry.name.c_str());
  // One execute bit is enough, and the rest of the mode is dropped: 0700 becomes 0755, 0600
  // becomes 0644.
  const bool executable = entry.directory || (info.st_mode & 0111) != 0;
  archive_entry_set_filetype(header.get(), entry.directory ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(header.get(), executable ? 0755 : 0644);
  archive_entry_set_uid(header.get(), 0);
  archive_entry_set_gid(header.get(), 0);
  archive_entry_set_uname(header.get(), "root");
  archive_entry_set_gname(header.get(), "root");
  archive_entry_set_mtime(header.get(), mtime.value_or(info.st_mtim.tv_sec), 0);
  archive_entry_set_size(header.get(), entry.directory ? 0 : info.st_size);
  if (archive_write_header(out, header.get()) != ARCHIVE_OK)
    return std::unexpected(archive_failure(out, entry.name));
  if (entry.directory) return {};

  // The header has already promised this many bytes. A file that grows is cut at that size, one
  // that shrinks fails. With full reads, 150,000 bytes go out as 65,536, 65,536 and 18,928.
  std::int64_t left = info.st_size;
  char buffer[1 << 16];
  while (left > 0) {
    const ssize_t got =
        ::read(fd.get(), buffer, static_cast<size_t>(std::min<std::int64_t>(left, sizeof buffer)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(entry.path.string() + ": " + std::strerror(errno));
    if (got == 0) return std::unexpected(entry.path.string() + ": changed while packing");
    if (archive_write_data(out, buffer, static_cast<size_t>(got)) != got) {
      return std::unexpected(archive_failure(out, entry.name));
    }
    left -= got;
  }
  return {};
}

// Compares whole path components, not characters: "/a/stage2" is not inside "/a/stage", but
// "/a/stage" itself is.
bool inside(const fs::path& path, const fs::path& folder) {
  const auto [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end();
}

}  // namespace

std::expected<void, std::string> pack_stage(const fs::path& stage_dir, const fs::path& out) {
  std::error_code error;
  if (!fs::is_directory(stage_dir, error)) return std::unexpected(stage_dir.string() + ": not a folder");
  const fs::path stage = fs::canonical(stage_dir, error);
  // weakly_canonical() accepts a target that does not exist yet. Resolving links on both sides
  // lets inside() compare real locations; an archive left in the stage would be packed by the next
  // run.
  const fs::path target = fs::weakly_canonical(fs::absolute(out, error), error);
  if (error) return std::unexpected(out.string() + ": " + error.message());
  if (inside(target, stage))
    return std::unexpected(out.string() + ": the archive cannot be written inside the stage folder");

  auto entries = list_stage(stage);
  if (!entries) return std::unexpected(entries.error());
  if (entries->empty()) return std::unexpected(stage_dir.string() + ": the stage folder is empty");

  auto file = PendingFile::create(out, 0644);
  if (!file) return std::unexpected(file.error());
  // Declared after `file`, so it is destroyed first: on an early return, freeing the archive may
  // still write to the descriptor.
  ArchivePtr archive(archive_write_new());
  // No time stamp in the gzip header, so that equal trees give equal archives.
  if (archive_write_add_filter_gzip(archive.get()) != ARCHIVE_OK ||
      archive_write_set_options(archive.get(), "gzip:!timestamp") != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(archive.get()) != ARCHIVE_OK ||
      archive_write_open_fd(archive.get(), file->fd()) != ARCHIVE_OK) {
    return std::unexpected(archive_failure(archive.get(), out.string()));
  }
  const auto mtime = source_date_epoch();
  for (const auto& entry : *entries) {
    if (auto added = add_entry(archive.get(), entry, mtime); !added) return added;
  }
  // Closing writes the end of the tar and the last compressed data, so a failure here must prevent
  // the commit.
  if (archive_write_close(archive.get()) != ARCHIVE_OK)
    return std::unexpected(archive_failure(archive.get(), out.string()));
  return file->commit();
}

}  // namespace tsy::release
