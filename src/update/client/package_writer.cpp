#include "update/client/package_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/files.h"
#include "util/system_message.h"

namespace tsy::update {

PackageWriter::PackageWriter(int fd)
    : fd_(fd),
      storage_(std::make_unique_for_overwrite<unsigned char[]>(kBlocks * kBlockSize)),
      digest_(EVP_MD_CTX_new()) {}

std::expected<std::unique_ptr<PackageWriter>, std::string> PackageWriter::start(int fd) {
  std::unique_ptr<PackageWriter> writer(new PackageWriter(fd));
  if (!writer->digest_ || EVP_DigestInit_ex(writer->digest_.get(), EVP_blake2b512(), nullptr) != 1) {
    return std::unexpected("BLAKE2b-512 is not available");
  }
  try {
    writer->thread_ = std::jthread([raw = writer.get()](std::stop_token stop) { raw->write_blocks(stop); });
  } catch (const std::system_error& error) {
    return std::unexpected(error.code().message());
  }
  return writer;
}

std::expected<void, PackageWriter::Failure> PackageWriter::add(std::string_view bytes, std::stop_token stop) {
  while (!bytes.empty()) {
    const size_t count = std::min(bytes.size(), kBlockSize - filled_);
    std::memcpy(block(filling_) + filled_, bytes.data(), count);
    filled_ += count;
    bytes.remove_prefix(count);
    if (filled_ == kBlockSize) {
      if (auto handed = hand_over(kBlocks - 1, stop); !handed) return handed;
    }
  }
  return {};
}

std::expected<void, PackageWriter::Failure> PackageWriter::restart(std::stop_token stop) {
  filled_ = 0;
  if (auto handed = hand_over(0, stop); !handed) return handed;
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
    return std::unexpected(Failure{.stopped = false, .text = os_error_text(errno)});
  }
  // Once a context holds BLAKE2b, starting it over, updating and finishing cannot fail.
  EVP_DigestInit_ex(digest_.get(), nullptr, nullptr);
  return {};
}

std::expected<PackageDigest, PackageWriter::Failure> PackageWriter::finish(std::stop_token stop) {
  if (auto handed = hand_over(0, stop); !handed) return std::unexpected(handed.error());
  PackageDigest digest;
  EVP_DigestFinal_ex(digest_.get(), digest.data(), nullptr);
  return digest;
}

std::expected<void, PackageWriter::Failure> PackageWriter::hand_over(size_t most_queued, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (filled_ > 0) {
    sizes_[filling_] = filled_;
    ++queued_count_;
    queued_.notify_one();
    filling_ = (filling_ + 1) % kBlocks;
    filled_ = 0;
  }
  const bool waited = written_.wait(lock, stop, [&] { return queued_count_ <= most_queued || write_error_; });
  if (!waited || stop.stop_requested()) return std::unexpected(Failure{.stopped = true, .text = {}});
  if (write_error_) return std::unexpected(Failure{.stopped = false, .text = *write_error_});
  return {};
}

void PackageWriter::write_blocks(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (queued_.wait(lock, stop, [&] { return queued_count_ > 0; }) && !stop.stop_requested()) {
    const size_t index = next_;
    const size_t size = sizes_[index];
    const bool failed = write_error_.has_value();
    lock.unlock();
    std::optional<std::string> error;
    if (!failed) {
      const std::string_view bytes(reinterpret_cast<const char*>(block(index)), size);
      if (platform::write_all(fd_, bytes)) {
        EVP_DigestUpdate(digest_.get(), bytes.data(), bytes.size());
      } else {
        error = os_error_text(errno);
      }
    }
    lock.lock();
    if (error) write_error_ = std::move(error);
    next_ = (next_ + 1) % kBlocks;
    --queued_count_;
    written_.notify_one();
  }
}

}  // namespace tsy::update
