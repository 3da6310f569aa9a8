// Directory resolution and profile seeding on a real file system.
#include <gtest/gtest.h>

#include <functional>

#include "backend/profile.h"
#include "platform_forms.h"
#include "seed_tree.h"
#include "test_helpers.h"

namespace tsy::backend {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Of the profile's path nothing exists yet below the temporary root, so the pass must also create
// the parents data/tsy-home/profiles.
TEST_F(SeedProfile, FirstLaunchCreatesTheProfileAndCopiesEverything) {
  auto written = seed_profile(seed, profile);
  ASSERT_TRUE(written.has_value()) << written.error();
  // The order counts here: listed() walks the same seed directory, so the names are expected in
  // the order the file system hands them out, which need not be alphabetical.
  EXPECT_EQ(*written, listed());
  EXPECT_EQ(written->size(), 3u);
  EXPECT_EQ(read_file(profile / "settings.yml"), "theme: system\n");
  EXPECT_EQ(read_file(profile / "cordis.patch.yml"), "patches: []\n");
}

TEST_F(SeedProfile, SecondLaunchCopiesNothingAndKeepsModificationTimes) {
  ASSERT_TRUE(seed_profile(seed, profile).has_value());
  // Whole seconds: Windows keeps file times in steps of 100 ns.
  auto past = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - std::chrono::hours(48));
  // Dating the copies two days back makes a rewrite visible even when it leaves the same bytes,
  // because a file written again would carry the present time.
  for (const auto& entry : fs::directory_iterator(profile)) fs::last_write_time(entry.path(), past);

  auto written = seed_profile(seed, profile);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, Names{});
  for (const auto& entry : fs::directory_iterator(profile)) {
    EXPECT_EQ(fs::last_write_time(entry.path()), past) << entry.path();
  }
}

TEST_F(SeedProfile, EditedFilesAreRestoredButThePatchFileIsKept) {
  ASSERT_TRUE(seed_profile(seed, profile).has_value());
  write_file(profile / "settings.yml", "theme: black\n");    // other length
  // Both texts are ten bytes long, so comparing sizes alone would miss this edit.
  write_file(profile / "welcome.md", "# Welcomf\n");        // same length, other bytes
  write_file(profile / "cordis.patch.yml", "patches: [mine]\n");
  // The seed has no such name, so the pass must neither delete this file nor report it.
  write_file(profile / "notes.txt", "only in the profile\n");

  auto written = seed_profile(seed, profile);
  ASSERT_TRUE(written.has_value()) << written.error();
  Names expected;
  // Dropping the patch file from the listing leaves settings.yml and welcome.md in directory
  // order, the order in which the pass reports what it wrote.
  for (const auto& name : listed()) {
    if (name != "cordis.patch.yml") expected.push_back(name);
  }
  EXPECT_EQ(*written, expected);
  EXPECT_EQ(read_file(profile / "settings.yml"), "theme: system\n");
  EXPECT_EQ(read_file(profile / "welcome.md"), "# Welcome\n");
  EXPECT_EQ(read_file(profile / "cordis.patch.yml"), "patches: [mine]\n");
  EXPECT_EQ(read_file(profile / "notes.txt"), "only in the profile\n");
}

TEST_F(SeedProfile, MissingPatchFileIsCopied) {
  ASSERT_TRUE(seed_profile(seed, profile).has_value());
  // The patch file is exempt from restoring only while it exists. Once removed it is copied as on
  // a first launch, and the two unchanged files stay out of the result.
  fs::remove(profile / "cordis.patch.yml");
  auto written = seed_profile(seed, profile);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, Names{"cordis.patch.yml"});
  EXPECT_EQ(read_file(profile / "cordis.patch.yml"), "patches: []\n");
}

TEST_F(SeedProfile, SubdirectoriesAreSkipped) {
  write_file(seed / "nested" / "deep.txt", "deep\n");
  auto written = seed_profile(seed, profile);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(written->size(), 3u);
  EXPECT_FALSE(fs::exists(profile / "nested"));
}

TEST(SeedProfileFailure, EndsThePassWithTheSystemMessage) {
  struct Case {
    std::string name;
    std::function<void(SeedTree&)> prepare;
    // A function, since the first case's message contains the seed's path, which is known only
    // once the tree has been built.
    std::function<std::string(SeedTree&)> error;
  };
  const Case cases[] = {
      {"only subdirectories count as empty",
       [](SeedTree& t) {
         // Removing the seed and writing below it brings the folder back with the subdirectory "a"
         // as its sole entry, which separates an empty seed from a missing one.
         fs::remove_all(t.seed);
         write_file(t.seed / "a" / "b.txt", "x");
       },
       [](SeedTree& t) { return "the profile seed directory is empty: " + path_text(t.seed); }},
      {"missing seed directory", [](SeedTree& t) { fs::remove_all(t.seed); },
       [](SeedTree&) { return testing::kNoSuchFolder; }},
      {"a directory where the seed has a file", [](SeedTree& t) { fs::create_directories(t.profile / "settings.yml"); },
       [](SeedTree&) { return testing::kFolderReadAsFile; }},
      {"a file where the data home should be", [](SeedTree& t) { write_file(t.home, "in the way"); },
       [](SeedTree&) { return std::string("Not a directory"); }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    SeedTree tree;
    test.prepare(tree);
    auto written = seed_profile(tree.seed, tree.profile);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), test.error(tree));
  }
}

TEST(ResolveDirs, DerivesTheFoldersAndNamesTheMissingOnes) {
  testing::RecordingShell shell;
  EXPECT_EQ(resolve_dirs(shell).error(), "resource directory not found: not set");
  shell.resource_dir_result = "/opt/tessaly";
  shell.app_data_dir_result = std::unexpected("no home");
  EXPECT_EQ(resolve_dirs(shell).error(), "data directory not found: no home");
  shell.app_data_dir_result = "/home/u/.local/share/com.mallowfen.tsy-desktop";
  auto dirs = resolve_dirs(shell);
  ASSERT_TRUE(dirs.has_value());
  // The seed comes from the resource folder, whereas home and profile both lie under the data
  // folder, the profile inside home.
  EXPECT_EQ(dirs->seed, "/opt/tessaly/backend/profile");
  EXPECT_EQ(dirs->home, "/home/u/.local/share/com.mallowfen.tsy-desktop/tsy-home");
  EXPECT_EQ(dirs->profile, "/home/u/.local/share/com.mallowfen.tsy-desktop/tsy-home/profiles/desktop");
}

}  // namespace
}  // namespace tsy::backend
