// The download's hashing thread: the digest equals the one-piece BLAKE2b-512 of the same
// bytes however they arrive, a restart forgets what came before, and a stop ends every wait
// and leaves no thread behind.
#include "update/client/background_hasher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace tsy::update {
namespace {

constexpr size_t kBlock = BackgroundHasher::kBlockSize;
constexpr size_t kRing = BackgroundHasher::kBlocks * kBlock;

// Bytes that differ from block to block, so that a block hashed twice, skipped or out of
// order changes the digest.
std::string varied(size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

PackageDigest one_piece(std::string_view bytes) {
  PackageDigest digest;
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                     nullptr, 0);
  return digest;
}

// The threads of this process, after one started and ended first: a sanitizer starts a
// helper thread of its own with the first one.
size_t threads() {
  std::thread([] {}).join();
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

class BackgroundHasherTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(BackgroundHasherTest, DigestIsTheOnePieceDigestHoweverTheBytesArrive) {
  const struct {
    size_t size;
    size_t piece;  // the bytes are added in pieces of this size (the last one shorter)
  } cases[] = {
      {0, 1},
      {1, 1},
      {kBlock - 1, 16384},
      {kBlock, kBlock},
      {kBlock + 1, 16384},
      {3 * kRing + 12345, 16384},  // the ring goes round, the producer waits for free blocks
      {3 * kRing + 12345, 4099},   // pieces that straddle blocks
      {2 * kRing + 7, 2 * kRing + 7},  // one piece larger than the whole ring
  };
  for (const auto& c : cases) {
    const std::string bytes = varied(c.size);
    auto hasher = BackgroundHasher::start().value();
    for (size_t at = 0; at < bytes.size(); at += c.piece) {
      ASSERT_TRUE(hasher->add(std::string_view(bytes).substr(at, c.piece), {}));
    }
    EXPECT_EQ(hasher->finish({}), one_piece(bytes)) << c.size << " bytes in pieces of " << c.piece;
  }
}

TEST_F(BackgroundHasherTest, RestartForgetsTheBytesBefore) {
  const std::string before = varied(kRing + kBlock / 2), after = varied(kBlock + 3).substr(1);
  auto hasher = BackgroundHasher::start().value();
  ASSERT_TRUE(hasher->add(before, {}));
  ASSERT_TRUE(hasher->restart({}));
  ASSERT_TRUE(hasher->add(after, {}));
  EXPECT_EQ(hasher->finish({}), one_piece(after));
}

TEST_F(BackgroundHasherTest, StopEndsEveryWaitAndNoThreadOutlivesTheHasher) {
  const size_t before = threads();
  const std::string block = varied(kBlock);
  {
    std::stop_source stopped;
    stopped.request_stop();
    auto hasher = BackgroundHasher::start().value();
    EXPECT_TRUE(hasher->add(block.substr(1), stopped.get_token())) << "no wait: the block is not full";
    EXPECT_FALSE(hasher->add(block, stopped.get_token()));
    EXPECT_FALSE(hasher->finish(stopped.get_token()));
  }
  {
    // A producer that adds as fast as it can, stopped from another thread while blocks are
    // queued; the hasher is destroyed with blocks still queued.
    std::stop_source stop;
    auto hasher = BackgroundHasher::start().value();
    std::jthread producer([&] {
      while (hasher->add(block, stop.get_token())) {
      }
    });
    stop.request_stop();
  }
  {
    auto hasher = BackgroundHasher::start().value();
    ASSERT_TRUE(hasher->add(varied(kRing), {}));
  }
  EXPECT_EQ(threads(), before);
}

}  // namespace
}  // namespace tsy::update
