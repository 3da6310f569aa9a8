/*
 * Hashes a byte stream on a second thread through a ring of blocks. add copies bytes into the
 * producer's block, hand_over queues it, and hash_blocks hashes the oldest queued block and frees
 * it. Block contents and the hash state are used outside the mutex and change hands through the
 * queued count, which is why restart and finish drain the queue before they touch the state.
 */
#include "update/client/background_hasher.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace tsy::update {

BackgroundHasher::BackgroundHasher()
    : storage_(std::make_unique_for_overwrite<unsigned char[]>(kBlocks * kBlockSize)) {
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

std::expected<std::unique_ptr<BackgroundHasher>, std::string> BackgroundHasher::start() {
  std::unique_ptr<BackgroundHasher> hasher(new BackgroundHasher());
  try {
    hasher->thread_ = std::jthread([raw = hasher.get()](std::stop_token stop) { raw->hash_blocks(stop); });
  } catch (const std::system_error& error) {
    return std::unexpected(error.code().message());
  }
  return hasher;
}

bool BackgroundHasher::add(std::string_view bytes, std::stop_token stop) {
  while (!bytes.empty()) {
    const size_t count = std::min(bytes.size(), kBlockSize - filled_);
    std::memcpy(block(filling_) + filled_, bytes.data(), count);
    filled_ += count;
    bytes.remove_prefix(count);
    // Waiting for at most 7 of the 8 blocks to be queued guarantees that the block now being
    // filled is free.
    if (filled_ == kBlockSize && !hand_over(kBlocks - 1, stop)) return false;
  }
  return true;
}

bool BackgroundHasher::restart(std::stop_token stop) {
  // Drops the partly filled block, so hand_over queues nothing and only waits.
  filled_ = 0;
  if (!hand_over(0, stop)) return false;
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
  return true;
}

std::optional<PackageDigest> BackgroundHasher::finish(std::stop_token stop) {
  if (!hand_over(0, stop)) return std::nullopt;
  PackageDigest digest;
  crypto_generichash_final(&state_, digest.data(), digest.size());
  return digest;
}

bool BackgroundHasher::hand_over(size_t most_queued, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (filled_ > 0) {
    sizes_[filling_] = filled_;
    ++queued_count_;
    queued_.notify_one();
    filling_ = (filling_ + 1) % kBlocks;
    filled_ = 0;
  }
  // The wait can report success although a stop was requested, so the second test makes the stop
  // win.
  return hashed_.wait(lock, stop, [&] { return queued_count_ <= most_queued; }) && !stop.stop_requested();
}

void BackgroundHasher::hash_blocks(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (queued_.wait(lock, stop, [&] { return queued_count_ > 0; }) && !stop.stop_requested()) {
    const size_t index = next_;
    const size_t size = sizes_[index];
    // Unlocked while hashing, so the producer can keep copying and queueing. The count drops only
    // afterwards, which keeps this block from being overwritten meanwhile.
    lock.unlock();
    crypto_generichash_update(&state_, block(index), size);
    lock.lock();
    next_ = (next_ + 1) % kBlocks;
    --queued_count_;
    hashed_.notify_one();
  }
}

}  // namespace tsy::update
