/*
 * Creates a uniquely named temporary file next to the target, lets the caller write through its
 * descriptor, and on commit flushes, closes and renames it over the target. The temporary name
 * doubles as the ownership mark: while it is non-empty, the destructor unlinks that file.
 */
#include "release/pending_file.h"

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

PendingFile::PendingFile(std::filesystem::path target, std::string temp, platform::UniqueFd fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)) {}

// A moved-from string has an unspecified value, so std::exchange empties the source's name
// explicitly; otherwise its destructor could unlink the file that now belongs to this object.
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
  // Built before fchmod, so that a failure there removes the new file through the destructor.
  PendingFile file(target, std::move(temp), std::move(fd));
  if (::fchmod(file.fd(), mode) != 0) return std::unexpected(failure(target, std::strerror(errno)));
  return file;
}

std::expected<void, std::string> PendingFile::commit() {
  if (::fsync(fd_.get()) != 0) return std::unexpected(failure(target_, std::strerror(errno)));
  fd_.reset();
  if (::rename(temp_.c_str(), target_.c_str()) != 0)
    return std::unexpected(failure(target_, std::strerror(errno)));
  // The temporary name is gone after the rename, so the destructor must have nothing left to
  // unlink.
  temp_.clear();
  // Make the rename itself durable.
  const auto dir = target_.parent_path();
  if (platform::UniqueFd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      dir_fd) {
    ::fsync(dir_fd.get());
  }
  return {};
}

}  // namespace tsy::release
