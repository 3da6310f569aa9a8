// The package body, written to its file and hashed (BLAKE2b-512) on a thread of its own
// while the body is still arriving: the transfer thread only receives and decrypts, and the
// file gets whole 256 KiB blocks instead of libcurl's 16 KiB pieces, which costs the kernel
// far less. Together this brings a 1 GiB download below 0.7x the wall time of `curl -o`
// followed by `minisign -V` (bench/download/NOTES.md).
#pragma once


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

#include "update/client/blake2b.h"
#include "update/client/signature.h"

namespace tsy::update {

// Bytes are copied into a ring of kBlocks fixed blocks (2 MiB in all); full blocks go to the
// writing thread in order, which writes and hashes them and hands them back. The digest is
// the one crypto_generichash gives for the same bytes in one piece; it is computed with
// OpenSSL's BLAKE2b, which hashes 1.7x faster than libsodium's on the machines measured.
//
// One thread (the producer) calls start, then add, restart and finish. Every wait ends when
// `stop` is requested. After a failure only destruction may follow. The destructor stops the
// writing thread and joins it, whatever is still queued: no thread outlives the object.
class PackageWriter {
 public:
  static constexpr size_t kBlockSize = 256 * 1024;
  static constexpr size_t kBlocks = 8;

  // Why a call gave up: `stop` was requested, or the file refused a block (`text` is the
  // system's reason).
  struct Failure {
    bool stopped = false;
    std::string text;
    bool operator==(const Failure&) const = default;
  };

  // Starts the writing thread for `fd`, an empty file open for writing that the caller owns
  // and keeps open until the writer is gone; the error is the system's reason when it cannot.
  static std::expected<std::unique_ptr<PackageWriter>, std::string> start(int fd);
  PackageWriter(const PackageWriter&) = delete;
  PackageWriter& operator=(const PackageWriter&) = delete;
  ~PackageWriter() = default;

  // Appends `bytes`. Waits only while every block is queued (and so looks at `stop` and at
  // the file's failures only after filling a block).
  std::expected<void, Failure> add(std::string_view bytes, std::stop_token stop);
  // Forgets every byte added so far: waits for the queued blocks, then empties the file.
  std::expected<void, Failure> restart(std::stop_token stop);
  // Waits until every byte is in the file; the digest of the bytes added since start or the
  // last restart. Call once.
  std::expected<PackageDigest, Failure> finish(std::stop_token stop);

 private:
  PackageWriter(int fd, Blake2b512 digest);
  unsigned char* block(size_t index) { return storage_.get() + index * kBlockSize; }
  // Queues the block being filled (when it holds bytes), then waits until at most
  // `most_queued` blocks are queued or the file has failed.
  std::expected<void, Failure> hand_over(size_t most_queued, std::stop_token stop);
  void write_blocks(std::stop_token stop);  // the writing thread

  const int fd_;
  std::unique_ptr<unsigned char[]> storage_;
  Blake2b512 digest_;  // the writing thread's while blocks are queued
  size_t filling_ = 0;                            // the producer's block, and the bytes in it
  size_t filled_ = 0;

  std::mutex mutex_;
  std::condition_variable queued_;   // a block was queued
  std::condition_variable written_;  // a block was written and is free again
  std::array<size_t, kBlocks> sizes_{};  // bytes in each queued block
  size_t next_ = 0;                      // the first queued block
  size_t queued_count_ = 0;
  std::optional<std::string> write_error_;  // after it, blocks are dropped unwritten
  std::jthread thread_;  // last: stopped and joined before the rest is destroyed
};

}  // namespace tsy::update
