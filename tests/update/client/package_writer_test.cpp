// The download's writing thread: the file holds exactly the bytes added and the digest is the
// one-piece BLAKE2b-512 of them however they arrive, a restart forgets what came before, a
// file that refuses a block fails the next wait, and a stop ends every wait and leaves no
// thread behind.
#include "update/client/package_writer.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <thread>

#include "fixture.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace tsy::update {
namespace {

using tsy::platform::UniqueFd;
using tsy::testing::read_file;
using tsy::testing::TempDir;

constexpr size_t kBlock = PackageWriter::kBlockSize;
constexpr size_t kRing = PackageWriter::kBlocks * kBlock;

// Bytes that differ from block to block, so that a block hashed or written twice, skipped or
// out of order changes the digest and the file.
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
  return testing::thread_count();
}

class PackageWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  // A new empty file open for writing, as the download gets it.
  UniqueFd create(const std::string& name) { return std::move(platform::create_private_file(dir_ / name).value()); }

  TempDir dir_;
};

TEST_F(PackageWriterTest, FileAndDigestHoldTheBytesHoweverTheyArrive) {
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
  int number = 0;
  for (const auto& c : cases) {
    const std::string name = "package-" + std::to_string(number++);
    const std::string bytes = varied(c.size);
    const UniqueFd fd = create(name);
    auto writer = PackageWriter::start(fd.get()).value();
    for (size_t at = 0; at < bytes.size(); at += c.piece) {
      ASSERT_TRUE(writer->add(std::string_view(bytes).substr(at, c.piece), {}));
    }
    EXPECT_EQ(writer->finish({}), one_piece(bytes)) << c.size << " bytes in pieces of " << c.piece;
    EXPECT_TRUE(read_file(dir_ / name) == bytes) << c.size << " bytes in pieces of " << c.piece;
  }
}

TEST_F(PackageWriterTest, RestartForgetsTheBytesBefore) {
  const std::string before = varied(kRing + kBlock / 2), after = varied(kBlock + 3).substr(1);
  const UniqueFd fd = create("package");
  auto writer = PackageWriter::start(fd.get()).value();
  ASSERT_TRUE(writer->add(before, {}));
  ASSERT_TRUE(writer->restart({}));
  ASSERT_TRUE(writer->add(after, {}));
  EXPECT_EQ(writer->finish({}), one_piece(after));
  EXPECT_TRUE(read_file(dir_ / "package") == after);
}

TEST_F(PackageWriterTest, AFileThatRefusesABlockFailsTheNextWait) {
  // Open for reading only: every write fails with the system's reason.
  ASSERT_TRUE(create("package"));
  const UniqueFd read_only = testing::open_for_reading(dir_ / "package");
  const PackageWriter::Failure refused{.text = "Bad file descriptor (os error 9)"};

  auto added = PackageWriter::start(read_only.get()).value();
  std::expected<void, PackageWriter::Failure> result;
  for (int block = 0; block <= static_cast<int>(PackageWriter::kBlocks) + 1 && result; ++block) {
    result = added->add(varied(kBlock), {});
  }
  EXPECT_EQ(result, std::unexpected(refused)) << "add waits for a free block once the ring is full";

  auto finished = PackageWriter::start(read_only.get()).value();
  ASSERT_TRUE(finished->add("a few bytes", {}));
  EXPECT_EQ(finished->finish({}), std::unexpected(refused));

  auto restarted = PackageWriter::start(read_only.get()).value();
  ASSERT_TRUE(restarted->add(varied(kBlock), {})) << "a full block is queued, not waited for";
  EXPECT_EQ(restarted->restart({}), std::unexpected(refused));
}

TEST_F(PackageWriterTest, StopEndsEveryWaitAndNoThreadOutlivesTheWriter) {
  const size_t before = threads();
  const std::string block = varied(kBlock);
  const PackageWriter::Failure stopped{.stopped = true, .text = {}};
  {
    std::stop_source stop;
    stop.request_stop();
    const UniqueFd fd = create("stopped");
    auto writer = PackageWriter::start(fd.get()).value();
    EXPECT_TRUE(writer->add(block.substr(1), stop.get_token())) << "no wait: the block is not full";
    EXPECT_EQ(writer->add(block, stop.get_token()), std::unexpected(stopped));
    EXPECT_EQ(writer->finish(stop.get_token()), std::unexpected(stopped));
  }
  {
    // A producer that adds as fast as it can, stopped from another thread while blocks are
    // queued; the writer is destroyed with blocks still queued.
    std::stop_source stop;
    const UniqueFd fd = create("busy");
    auto writer = PackageWriter::start(fd.get()).value();
    std::jthread producer([&] {
      while (writer->add(block, stop.get_token())) {
      }
    });
    stop.request_stop();
  }
  {
    const UniqueFd fd = create("left");
    auto writer = PackageWriter::start(fd.get()).value();
    ASSERT_TRUE(writer->add(varied(kRing), {}));
  }
  EXPECT_EQ(threads(), before);
}

}  // namespace
}  // namespace tsy::update
