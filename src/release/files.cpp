#include "release/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tsy::release {
namespace {

std::string failure(const std::filesystem::path& path, std::string_view reason) {
  return path.string() + ": " + std::string(reason);
}

}  // namespace

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path,
                                                        std::uint64_t max_size) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) return std::unexpected(failure(path, std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(failure(path, "not a regular file"));
  if (static_cast<std::uint64_t>(info.st_size) > max_size) {
    return std::unexpected(failure(path, "larger than " + std::to_string(max_size) + " bytes"));
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(failure(path, std::strerror(errno)));
    if (got == 0) break;
    // The file may grow while it is read.
    if (bytes.size() + static_cast<size_t>(got) > max_size) {
      return std::unexpected(failure(path, "larger than " + std::to_string(max_size) + " bytes"));
    }
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

PendingFile::PendingFile(std::filesystem::path target, std::string temp, platform::UniqueFd fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})), fd_(std::move(other.fd_)) {}

PendingFile::~PendingFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

std::expected<PendingFile, std::string> PendingFile::create(const std::filesystem::path& target,
                                                            unsigned mode) {
  std::string temp = target.string() + ".XXXXXX";
  platform::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(failure(target, std::strerror(errno)));
  PendingFile file(target, std::move(temp), std::move(fd));
  if (::fchmod(file.fd(), mode) != 0) return std::unexpected(failure(target, std::strerror(errno)));
  return file;
}

std::expected<void, std::string> PendingFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0)
      return std::unexpected(failure(target_, written < 0 ? std::strerror(errno) : "write failed"));
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

std::expected<void, std::string> PendingFile::commit() {
  if (::fsync(fd_.get()) != 0) return std::unexpected(failure(target_, std::strerror(errno)));
  fd_.reset();
  if (::rename(temp_.c_str(), target_.c_str()) != 0)
    return std::unexpected(failure(target_, std::strerror(errno)));
  temp_.clear();
  // Make the rename itself durable.
  const auto dir = target_.parent_path();
  if (platform::UniqueFd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      dir_fd) {
    ::fsync(dir_fd.get());
  }
  return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                              unsigned mode) {
  auto file = PendingFile::create(path, mode);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return written;
  return file->commit();
}

}  // namespace tsy::release
