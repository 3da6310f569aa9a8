// The bundle archive reader: what a well-formed archive gives, and each kind of hostile
// entry refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bundle/tar_reader.h"
#include "tar_writer.h"
#include "temp_dir.h"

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

}  // namespace
}  // namespace tsy::bundle
