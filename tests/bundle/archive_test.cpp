// The bundle archive reader: what a well-formed archive gives, each kind of hostile entry
// refused, and a stop request honoured between entries and within a large one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "bundle/tar_reader.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "tar_writer.h"
#include "temp_dir.h"
#include "util/archive_paths.h"

namespace tsy::bundle {
namespace {

using testing::read_file;
using testing::TarEntry;
using testing::TempDir;
using testing::write_tar_gz;
using Type = TarEntry::Type;

std::filesystem::perms mode_of(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}

TEST(BundleArchive, ExtractsFoldersAndFilesWithTheirModes) {
  TempDir dir;
  write_tar_gz(dir / "bundle.tar.gz", {{.name = "./", .type = Type::Folder, .mode = 0755},
                                       {.name = "./tsy-desktop", .data = "#!/bin/sh\n", .mode = 0700},
                                       {.name = "backend/lib/", .type = Type::Folder, .mode = 0700},
                                       {.name = "backend/lib/bin.js", .data = "run()\n", .mode = 0666},
                                       {.name = "empty", .data = ""}});
  std::filesystem::create_directory(dir / "out");
  ASSERT_TRUE(extract_tar_gz(dir / "bundle.tar.gz", dir / "out", 1024));

  EXPECT_EQ(read_file(dir / "out" / "tsy-desktop"), "#!/bin/sh\n");
  EXPECT_EQ(read_file(dir / "out" / "backend" / "lib" / "bin.js"), "run()\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "out" / "empty"));
  using enum std::filesystem::perms;
  EXPECT_EQ(mode_of(dir / "out" / "tsy-desktop"), owner_all | group_read | group_exec | others_read | others_exec);
  EXPECT_EQ(mode_of(dir / "out" / "backend" / "lib" / "bin.js"), owner_read | owner_write | group_read | others_read);
}

TEST(BundleArchive, RefusesWhatCouldLeaveTheFolderOrIsNoPlainFile) {
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    const char* error;
  };
  const Case cases[] = {
      {"parent folder", {{.name = "../escape", .data = "x"}}, "entry ../escape leaves the extraction directory"},
      {"inner parent", {{.name = "a/../../escape", .data = "x"}}, "entry a/../../escape leaves the extraction directory"},
      {"absolute", {{.name = "/tmp/escape", .data = "x"}}, "entry /tmp/escape leaves the extraction directory"},
      {"backslash", {{.name = "a\\..\\b", .data = "x"}}, "leaves the extraction directory"},
      {"symbolic link", {{.name = "link", .data = "/etc", .type = Type::Symlink}}, "entry link is a link or a special file"},
      {"hard link",
       {{.name = "a", .data = "x"}, {.name = "b", .data = "a", .type = Type::Hardlink}},
       "entry b is a link or a special file"},
      {"pipe", {{.name = "fifo", .type = Type::Fifo}}, "entry fifo is a link or a special file"},
      {"over the cap", {{.name = "a", .data = std::string(600, 'x')}, {.name = "b", .data = std::string(600, 'y')}},
       "the entries hold more than 1024 bytes"},
      {"twice the same name", {{.name = "a", .data = "1"}, {.name = "a", .data = "2"}}, "duplicate entry a"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_tar_gz(dir / "bundle.tar.gz", c.entries);
    std::filesystem::create_directory(dir / "out");
    auto extracted = extract_tar_gz(dir / "bundle.tar.gz", dir / "out", 1024);
    ASSERT_FALSE(extracted) << c.what;
    EXPECT_NE(extracted.error().find(c.error), std::string::npos) << c.what << ": " << extracted.error();
    EXPECT_FALSE(std::filesystem::exists(dir / "escape")) << c.what;
  }
}

TEST(BundleArchive, RefusesWhatIsNoGzipTar) {
  TempDir dir;
  testing::write_file(dir / "bundle.tar.gz", "PK\x03\x04 not a tar at all");
  std::filesystem::create_directory(dir / "out");
  auto extracted = extract_tar_gz(dir / "bundle.tar.gz", dir / "out", 1024);
  ASSERT_FALSE(extracted);
  EXPECT_TRUE(extracted.error().starts_with("invalid bundle archive: ")) << extracted.error();
  EXPECT_TRUE(looks_like_gzip("\x1f\x8b\x08"));
  EXPECT_FALSE(looks_like_gzip("PK\x03\x04"));
}

TEST(BundleArchive, AStopAskedForBeforeTheStartWritesNothing) {
  TempDir dir;
  write_tar_gz(dir / "bundle.tar.gz", {{.name = "a", .data = "1"}, {.name = "b/", .type = Type::Folder}});
  std::filesystem::create_directory(dir / "out");
  std::stop_source stop;
  stop.request_stop();
  auto extracted = extract_tar_gz(dir / "bundle.tar.gz", dir / "out", 1024, stop.get_token());
  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.error(), kUnpackStopped);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));
}

// The archive arrives through a pipe: the test lets through the start of a large entry, asks
// for the stop once the entry's file has bytes, then lets through the rest. The reader must
// end within the entry although the whole archive is there to read.
TEST(BundleArchive, AStopEndsALargeEntryPartway) {
  constexpr std::size_t kBig = 32u << 20;  // zeros: about 32 KiB compressed
  TempDir dir;
  write_tar_gz(dir / "source.tar.gz", {{.name = "small", .data = "1"}, {.name = "big", .data = std::string(kBig, '\0')}});
  const std::string archive = read_file(dir / "source.tar.gz");
  ASSERT_EQ(::mkfifo((dir / "bundle.tar.gz").c_str(), 0600), 0);
  // Opened for reading and writing, so that neither this open nor the reader's waits for the
  // other end; a pipe that holds the whole archive, so that no write of the test waits.
  platform::UniqueFd pipe(::open((dir / "bundle.tar.gz").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(pipe);
  ASSERT_GE(::fcntl(pipe.get(), F_SETPIPE_SZ, 1 << 20), static_cast<int>(archive.size()));
  std::filesystem::create_directory(dir / "out");

  std::stop_source stop;
  std::expected<void, std::string> extracted;
  std::thread reader([&] { extracted = extract_tar_gz(dir / "bundle.tar.gz", dir / "out", kBig + 1, stop.get_token()); });
  const std::size_t start = 4096;  // the headers and the first few MiB of "big"
  ASSERT_TRUE(platform::write_all(pipe.get(), std::string_view(archive).substr(0, start)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code error;
  while ((std::filesystem::file_size(dir / "out" / "big", error) == 0 || error) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop.request_stop();
  const bool rest_written = platform::write_all(pipe.get(), std::string_view(archive).substr(start));
  // The reader has the pipe open by now (or has ended): the archive ends where its bytes do.
  pipe.reset();
  reader.join();
  ASSERT_TRUE(rest_written);

  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.error(), kUnpackStopped);
  EXPECT_EQ(read_file(dir / "out" / "small"), "1");
  const auto written = std::filesystem::file_size(dir / "out" / "big");
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, kBig);
}

}  // namespace
}  // namespace tsy::bundle
