// BLAKE2b-512 of the package body, computed on a thread of its own while the body is still
// arriving. On one thread the client's CPU time is curl's plus minisign's (BLAKE2b is 44 % of
// it); hashing on a second core while the first receives, decrypts and writes is what brings
// a 1 GiB download below 0.7x the wall time of `curl -o` followed by `minisign -V`
// (bench/download/NOTES.md).
#pragma once

#include <sodium.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "update/client/signature.h"

namespace tsy::update {

// Bytes are copied into a ring of kBlocks fixed blocks (2 MiB in all); full blocks go to the
// hashing thread in order, which hashes them and hands them back. The digest is the one
// crypto_generichash gives for the same bytes in one piece.
//
// One thread (the producer) calls start, then add, restart and finish; sodium_init must have
// succeeded. Every wait ends when `stop` is requested; a false or empty return means it was:
// only destruction may follow. The destructor stops the hashing thread and joins it, whatever
// is still queued: no thread outlives the object.
class BackgroundHasher {
 public:
  static constexpr size_t kBlockSize = 256 * 1024;
  static constexpr size_t kBlocks = 8;

  // Starts the hashing thread; the error is the system's reason when it cannot.
  static std::expected<std::unique_ptr<BackgroundHasher>, std::string> start();
  BackgroundHasher(const BackgroundHasher&) = delete;
  BackgroundHasher& operator=(const BackgroundHasher&) = delete;
  ~BackgroundHasher() = default;

  // Appends `bytes` to the stream. Waits only while every block is queued for hashing (and
  // so looks at `stop` only after filling a block).
  bool add(std::string_view bytes, std::stop_token stop);
  // Forgets every byte added so far; waits for the queued blocks.
  bool restart(std::stop_token stop);
  // The digest of the bytes added since construction or the last restart; waits for the
  // queued blocks. Call once.
  std::optional<PackageDigest> finish(std::stop_token stop);

 private:
  BackgroundHasher();
  unsigned char* block(size_t index) { return storage_.get() + index * kBlockSize; }
  // Queues the block being filled (when it holds bytes), then waits until at most
  // `most_queued` blocks are queued.
  bool hand_over(size_t most_queued, std::stop_token stop);
  void hash_blocks(std::stop_token stop);  // the hashing thread

  std::unique_ptr<unsigned char[]> storage_;
  crypto_generichash_state state_;  // the hashing thread's while blocks are queued
  size_t filling_ = 0;              // the producer's block, and the bytes in it
  size_t filled_ = 0;

  std::mutex mutex_;
  std::condition_variable_any queued_;  // a block was queued
  std::condition_variable_any hashed_;  // a block was hashed and is free again
  std::array<size_t, kBlocks> sizes_{};  // bytes in each queued block
  size_t next_ = 0;                      // the first queued block
  size_t queued_count_ = 0;
  std::jthread thread_;  // last: stopped and joined before the rest is destroyed
};

}  // namespace tsy::update
