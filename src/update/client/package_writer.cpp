/*
 * Moves the body from the calling thread to a writing thread through a ring of blocks. add,
 * restart and finish all go through hand_over, which queues the block being filled and then waits
 * until the ring has drained as far as that caller needs. mutex_ covers the counters, sizes and
 * error; a block's bytes are copied and written outside it, because a block belongs to one thread
 * at a time.
 */
#include "update/client/package_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/files.h"
#include "util/stoppable_wait.h"
#include "util/system_message.h"

namespace tsy::update {

PackageWriter::PackageWriter(int fd, Blake2b512 digest)
    : fd_(fd),
      storage_(std::make_unique_for_overwrite<unsigned char[]>(kBlocks * kBlockSize)),
      digest_(std::move(digest)) {}

std::expected<std::unique_ptr<PackageWriter>, std::string> PackageWriter::start(int fd) {
  auto digest = Blake2b512::make();
  if (!digest) return std::unexpected(std::move(digest.error()));
  std::unique_ptr<PackageWriter> writer(new PackageWriter(fd, std::move(*digest)));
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
      // At most 7 of the 8 blocks may stay queued, so the block that filling_ now names is free
      // before the next memcpy into it.
      if (auto handed = hand_over(kBlocks - 1, stop); !handed) return handed;
    }
  }
  return {};
}

std::expected<void, PackageWriter::Failure> PackageWriter::restart(std::stop_token stop) {
  // Zeroed first, so that hand_over does not queue the partly filled block. Once the queue is
  // empty the writing thread touches neither the file nor the digest, and both can be reset from
  // here.
  filled_ = 0;
  if (auto handed = hand_over(0, stop); !handed) return handed;
  if (!platform::truncate_to_start(fd_)) return std::unexpected(Failure{.stopped = false, .text = os_error_text(errno)});
  digest_.restart();
  return {};
}

std::expected<PackageDigest, PackageWriter::Failure> PackageWriter::finish(std::stop_token stop) {
  if (auto handed = hand_over(0, stop); !handed) return std::unexpected(handed.error());
  return digest_.finish();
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
  const bool waited = wait_or_stop(written_, lock, stop, [&] { return queued_count_ <= most_queued || write_error_; });
  if (!waited || stop.stop_requested()) return std::unexpected(Failure{.stopped = true, .text = {}});
  if (write_error_) return std::unexpected(Failure{.stopped = false, .text = *write_error_});
  return {};
}

void PackageWriter::write_blocks(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (wait_or_stop(queued_, lock, stop, [&] { return queued_count_ > 0; })) {
    const size_t index = next_;
    const size_t size = sizes_[index];
    const bool failed = write_error_.has_value();
    // Unlocked while writing, so the producer can go on filling other blocks. This block stays
    // counted in queued_count_ until it is written and hashed, which keeps it from being refilled
    // and makes a count of 0 mean that the digest is idle.
    lock.unlock();
    std::optional<std::string> error;
    if (!failed) {
      const std::string_view bytes(reinterpret_cast<const char*>(block(index)), size);
      if (platform::write_all(fd_, bytes)) {
        digest_.update(bytes);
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
