// tsy-release pack: the archive read back with libarchive (names, order, modes, owners,
// contents), its reproducibility, and the refusals.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "release_fixture.h"

namespace tsy::testing {
namespace {

// One archive entry copied into owned values, so that it outlives the libarchive reader it came
// from.
struct ReadEntry {
  std::string name;
  unsigned mode;  // type and permission bits
  std::int64_t uid, gid, mtime;
  std::string data;
};

// Reads a gzipped tar completely into memory, in archive order. If the archive cannot be opened,
// it records a test failure and returns an empty list, so callers check the count before indexing.
std::vector<ReadEntry> read_archive(const std::filesystem::path& path) {
  std::vector<ReadEntry> entries;
  archive* reader = archive_read_new();
  archive_read_support_filter_gzip(reader);
  archive_read_support_format_tar(reader);
  if (archive_read_open_filename(reader, path.c_str(), 1 << 16) != ARCHIVE_OK) {
    ADD_FAILURE() << archive_error_string(reader);
    archive_read_free(reader);
    return entries;
  }
  archive_entry* entry = nullptr;
  // Anything but ARCHIVE_OK ends the loop, the end of the archive as well as an error, so a
  // damaged archive shows as too few entries.
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    // The entry belongs to the reader and is reused for the next header, so its values are copied
    // now.
    ReadEntry read{archive_entry_pathname(entry), archive_entry_mode(entry),  archive_entry_uid(entry),
                   archive_entry_gid(entry),      archive_entry_mtime(entry), ""};
    char buffer[4096];
    // archive_read_data returns 0 at the end of the entry and a negative value on an error. Both
    // end the loop.
    for (la_ssize_t got; (got = archive_read_data(reader, buffer, sizeof buffer)) > 0;)
      read.data.append(buffer, got);
    entries.push_back(std::move(read));
  }
  // Zero means no encrypted entries and a negative value that libarchive cannot tell. Only a
  // positive result is a failure.
  EXPECT_EQ(archive_read_has_encrypted_entries(reader) <= 0, true);
  archive_read_free(reader);
  return entries;
}

// A stage folder as build/stage has it, with modes that pack normalises.
void make_stage(const std::filesystem::path& stage) {
  write_file(stage / "tsy-desktop", "desktop");
  write_file(stage / "tsy-runtime", "runtime");
  write_file(stage / "backend/node_modules/@quorvel/tsy/lib/bin.js", "console.log(1)");
  write_file(stage / "backend/package.json", "{}");
  // An empty folder has no file to imply it, so it reaches the archive only if folders get entries
  // of their own.
  std::filesystem::create_directories(stage / "backend/empty");
  ::chmod((stage / "tsy-desktop").c_str(), 0775);
  ::chmod((stage / "tsy-runtime").c_str(), 0700);
  ::chmod((stage / "backend/package.json").c_str(), 0600);
  ::chmod((stage / "backend/empty").c_str(), 0700);
}

TEST(Pack, ArchiveHoldsTheLayoutSortedWithNormalisedModes) {
  TempDir dir;
  make_stage(dir / "stage");
  // SOURCE_DATE_EPOCH sets the time stored for every entry, in place of the files' own times.
  const Outcome packed = tsy_release({"pack", dir / "stage", "-o", dir / "bundle.tar.gz"},
                                     {{"SOURCE_DATE_EPOCH", "1700000000"}});
  ASSERT_EQ(packed.status, 0) << packed.err;

  const auto entries = read_archive(dir / "bundle.tar.gz");
  // Folders become 0755 and files 0644, except the two programs, which stay executable. So 0775
  // and 0700 on the programs both turn into 0755, and 0600 on package.json into 0644. Each folder
  // comes before its contents, with a trailing slash.
  const std::vector<std::pair<std::string, unsigned>> expected = {
      {"backend/", AE_IFDIR | 0755},
      {"backend/empty/", AE_IFDIR | 0755},
      {"backend/node_modules/", AE_IFDIR | 0755},
      {"backend/node_modules/@quorvel/", AE_IFDIR | 0755},
      {"backend/node_modules/@quorvel/tsy/", AE_IFDIR | 0755},
      {"backend/node_modules/@quorvel/tsy/lib/", AE_IFDIR | 0755},
      {"backend/node_modules/@quorvel/tsy/lib/bin.js", AE_IFREG | 0644},
      {"backend/package.json", AE_IFREG | 0644},
      {"tsy-desktop", AE_IFREG | 0755},
      {"tsy-runtime", AE_IFREG | 0755},
  };
  // Ends the test on a mismatch, since the loop and the fixed indexes below would otherwise read
  // past the end.
  ASSERT_EQ(entries.size(), expected.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, expected[i].first);
    EXPECT_EQ(entries[i].mode, expected[i].second) << entries[i].name;
    EXPECT_EQ(entries[i].uid, 0) << entries[i].name;
    EXPECT_EQ(entries[i].gid, 0) << entries[i].name;
    EXPECT_EQ(entries[i].mtime, 1700000000) << entries[i].name;
  }
  // Entry 6 is bin.js and entry 9 is tsy-runtime in the list above. Adding a file to the stage
  // shifts these numbers.
  EXPECT_EQ(entries[6].data, "console.log(1)");
  EXPECT_EQ(entries[9].data, "runtime");
}

TEST(Pack, SameTreeGivesTheSameBytes) {
  TempDir dir;
  make_stage(dir / "one");
  // Built separately, so the two trees differ in folder name and may differ in file times and in
  // the order the system lists them. None of that may reach the archive.
  make_stage(dir / "two");
  const EnvChanges env = {{"SOURCE_DATE_EPOCH", "1700000000"}};
  ASSERT_EQ(tsy_release({"pack", dir / "one", "-o", dir / "one.tar.gz"}, env).status, 0);
  ASSERT_EQ(tsy_release({"pack", dir / "two", "-o", dir / "two.tar.gz"}, env).status, 0);
  // Without this, two empty archives would count as equal.
  EXPECT_FALSE(read_file(dir / "one.tar.gz").empty());
  EXPECT_EQ(read_file(dir / "one.tar.gz"), read_file(dir / "two.tar.gz"));
}

TEST(Pack, RefusesLinksSpecialFilesAndAnArchiveInsideTheStage) {
  TempDir dir;
  make_stage(dir / "stage");
  // The target exists beside the link, so the refusal is about the link itself and not about a
  // missing file.
  std::filesystem::create_symlink("tsy-desktop", dir / "stage" / "link");
  Outcome refused = tsy_release({"pack", dir / "stage", "-o", dir / "bundle.tar.gz"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "tsy-release pack: " + (dir / "stage" / "link").string() +
                             ": only folders and regular files can be packed (this is a symbolic link)\n");
  // Removed so that the next refusal can only come from the FIFO.
  std::filesystem::remove(dir / "stage" / "link");

  // Opening a FIFO to read waits for a writer, so pack has to judge the type before it opens the
  // file, or this test would hang.
  ASSERT_EQ(::mkfifo((dir / "stage" / "fifo").c_str(), 0644), 0);
  refused = tsy_release({"pack", dir / "stage", "-o", dir / "bundle.tar.gz"});
  EXPECT_EQ(refused.status, 1);
  // The newline right after "packed" shows that a FIFO gets no note in brackets, unlike the
  // symbolic link.
  EXPECT_NE(refused.err.find("only folders and regular files can be packed\n"), std::string::npos)
      << refused.err;
  std::filesystem::remove(dir / "stage" / "fifo");
  // Checked after both refusals: neither may leave a partial archive behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "bundle.tar.gz"));

  // An archive inside the stage would be among the files being packed. It is two levels down here,
  // so comparing only its parent folder with the stage would miss it.
  refused = tsy_release({"pack", dir / "stage", "-o", dir / "stage" / "backend" / "bundle.tar.gz"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the archive cannot be written inside the stage folder"), std::string::npos)
      << refused.err;

  // A folder that does not exist is a failure with status 1, a missing argument a usage error with
  // status 2.
  EXPECT_EQ(tsy_release({"pack", dir / "missing"}).status, 1);
  EXPECT_EQ(tsy_release({"pack"}).status, 2);
}

}  // namespace
}  // namespace tsy::testing
