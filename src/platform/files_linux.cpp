/*
 * Carries out the file operations with POSIX calls where flags, modes or flushing matter, and
 * leaves listing, copying and removing trees to std::filesystem. Failures travel as return values:
 * errno is read right after the call that failed, before any clean-up can change it.
 * replace_file() depends most on order: it clears leftovers, fills a temporary file through
 * write_all(), flushes it, and only then renames it into place.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"
#include "util/system_message.h"

namespace tsy::platform {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      // A signal came before any byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // A write that takes nothing sets no errno and would repeat for ever, so it is turned into an
    // error.
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  // Without blocking: a FIFO or a device at the path must not hold the caller up.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    const int error = errno;
    return std::unexpected(ReadFailure{.missing = error == ENOENT || error == ENOTDIR, .text = system_message(error)});
  }
  struct stat status {};
  // The type is asked of the open descriptor, not of the path, so it belongs to the very file that
  // is read even if the path is replaced meanwhile.
  if (::fstat(file.get(), &status) != 0) return std::unexpected(ReadFailure{.text = system_message(errno)});
  if (S_ISDIR(status.st_mode)) return std::unexpected(ReadFailure{.text = system_message(EISDIR)});
  if (!S_ISREG(status.st_mode)) return std::unexpected(ReadFailure{.text = "not a regular file"});
  std::string text;
  char buffer[16384];
  // Reading goes on until the text is longer than `limit`, and the surplus of the last block is
  // cut off below. With a limit of 10 and a file of 20 bytes, one read may bring all 20; the loop
  // ends and 11 remain, which tells the caller that the file is too long.
  while (text.size() <= limit) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::unexpected(ReadFailure{.text = system_message(errno)});
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  if (text.size() > limit + 1) text.resize(limit + 1);
  return text;
}

std::expected<UniqueFd, int> create_private_file(const std::filesystem::path& path) {
  // O_EXCL makes the check and the creation one step; a symbolic link at the path counts as
  // existing and is not followed.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(errno);
  return file;
}

bool truncate_to_start(int fd) { return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0; }

std::size_t append_whole(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return 0;
  // One write of the whole line: O_APPEND places it at the end atomically.
  ssize_t written;
  // Only an interrupted write is repeated. A short one is not continued, since the rest would be a
  // second append and another process's line could fall between the two.
  do {
    written = ::write(fd.get(), bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  return written < 0 ? 0 : static_cast<std::size_t>(written);
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                              FileAccess access) {
  remove_stale_temporaries(path);
  std::string temp = path.string() + ".XXXXXX";
  // mkostemp() writes the chosen letters over the X's in `temp`, so from here on `temp` names the
  // real file.
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(system_message(errno));
  // The new file starts out as 0600, so fchmod() is what opens it to everyone when asked. The
  // flush comes before the rename: otherwise a power failure could leave the new name on a file
  // whose content never reached the disk.
  if (::fchmod(fd.get(), access == FileAccess::owner_only ? 0600 : 0644) != 0 || !write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
    // The text is taken before unlink(), which may set errno itself.
    std::string error = system_message(errno);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string error = system_message(errno);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  // Make the rename itself durable.
  if (UniqueFd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      dir) {
    ::fsync(dir.get());
  }
  return {};
}

std::expected<std::vector<FolderEntry>, FileFailure> list_folder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  auto failure = [](const std::error_code& error) {
    return std::unexpected(FileFailure{.code = error.value(), .text = system_message(error.value())});
  };
  std::vector<FolderEntry> entries;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::file_status status = it->symlink_status(error);
    if (error) return failure(error);
    const EntryKind kind = fs::is_symlink(status)     ? EntryKind::link
                           : fs::is_regular_file(status) ? EntryKind::file
                           : fs::is_directory(status)    ? EntryKind::folder
                                                         : EntryKind::other;
    entries.push_back({.name = it->path().filename(), .kind = kind});
  }
  // A failed step also ends the loop, so only `error` tells a complete list from one that was cut
  // short.
  if (error) return failure(error);
  return entries;
}

std::expected<void, FileFailure> copy_file_over(const std::filesystem::path& source,
                                                const std::filesystem::path& destination) {
  std::error_code error;
  std::filesystem::copy_file(source, destination, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return std::unexpected(FileFailure{.code = error.value(), .text = system_message(error.value())});
  return {};
}

std::expected<void, FileFailure> remove_tree(const std::filesystem::path& path) {
  std::error_code error;
  // remove_all() reports a missing path as zero entries removed, not as an error.
  std::filesystem::remove_all(path, error);
  if (error) return std::unexpected(FileFailure{.code = error.value(), .text = system_message(error.value())});
  return {};
}

void write_stderr(std::string_view bytes) { (void)write_all(STDERR_FILENO, bytes); }

}  // namespace tsy::platform
