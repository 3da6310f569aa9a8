// Owned temporary folders with real processes: a folder whose maker runs is kept, one whose
// maker was killed is removed by the next sweep, and nothing that is not such a folder of
// this user is touched.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <stdexcept>

#include "child_program.h"
#include "platform/owned_dir.h"
#include "temp_dir.h"
#include "test_process.h"
#include "util/path_text.h"

namespace tsy::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kPrefix = "Sweep-1.0.0-updater-";

bool ours(std::string_view name) { return name.starts_with(kPrefix); }

// Makes an owned folder, names it in the file given and waits to be killed.
const testing::ChildBody kOwner{"owned-folder-owner", [](const std::vector<std::string>& args) {
                                  const fs::path named = path_from_text(args.at(0));
                                  auto dir = OwnedTempDir::make(kPrefix);
                                  if (!dir) return 3;
                                  testing::write_file(path_text(named) + ".part", path_text(dir->path().filename()));
                                  fs::rename(path_from_text(path_text(named) + ".part"), named);
                                  testing::wait_to_be_killed();
                                }};

class OwnedFolders : public ::testing::Test {
 protected:
  // A process that makes an owned folder, names it in a file and waits to be killed.
  testing::ChildProgram& start_owner() {
    const fs::path named = scratch_.path() / ("named-" + std::to_string(owners_.size()));
    auto owner = testing::ChildProgram::start_body("owned-folder-owner", {path_argument(named)}, {},
                                                   scratch_.path() / "owner-stderr");
    if (!owner) throw std::runtime_error(owner.error());
    owners_.push_back(std::move(*owner));
    EXPECT_TRUE(testing::wait_for_file(named));
    folders_.push_back(testing::read_file(named));
    return owners_.back();
  }

  bool present(const std::string& name) const { return fs::exists(temp_.path() / path_from_text(name)); }

  TempDir scratch_;
  TempDir temp_;
  // The system temporary directory is a scratch folder while the test runs, for its owners too.
  testing::ScopedEnv tmpdir_{testing::kTempFolderVariable, path_argument(temp_.path())};
  std::deque<testing::ChildProgram> owners_;  // killed at the end
  std::vector<std::string> folders_;
};

TEST_F(OwnedFolders, AFolderGoesOnceItsOwnerIsKilled) {
  testing::ChildProgram& killed = start_owner();
  start_owner();  // runs on
  ASSERT_EQ(folders_.size(), 2u);
  ASSERT_TRUE(present(folders_[0]) && present(folders_[1]));
  EXPECT_TRUE(fs::exists(temp_.path() / folders_[0] / kOwnerLockFile));

  // While both run, neither is taken.
  EXPECT_EQ(remove_abandoned_temp_dirs(ours), std::vector<std::string>{});
  testing::write_file(temp_.path() / folders_[0] / "package", std::string(100000, 'p'));

  killed.kill();
  ASSERT_TRUE(killed.wait(std::chrono::milliseconds(0))) << "the owner still runs";
  EXPECT_EQ(remove_abandoned_temp_dirs(ours), std::vector<std::string>{folders_[0]});
  EXPECT_FALSE(present(folders_[0]));
  EXPECT_TRUE(present(folders_[1]));
}

TEST_F(OwnedFolders, OnlyFoldersOfThisProgramWithAnUnheldLockGo) {
  // Each looks like an abandoned folder in one way and is not one in another.
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  testing::write_file(elsewhere / kOwnerLockFile, "");
  struct Kept {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool link = false;  // needs a symbolic link
  };
  const Kept all_kept[] = {
      {"Sweep-1.0.0-updater-nolock", [](const fs::path& path) { fs::create_directories(path); }},
      {"Other-1.0.0-updater-abcdef",
       [](const fs::path& path) {
         fs::create_directories(path);
         testing::write_file(path / kOwnerLockFile, "");
       }},
      {"Sweep-1.0.0-updater-linked", [&](const fs::path& path) { fs::create_directory_symlink(elsewhere, path); },
       true},
      {"Sweep-1.0.0-updater-lockln",
       [&](const fs::path& path) {
         fs::create_directories(path);
         fs::create_symlink(elsewhere / kOwnerLockFile, path / kOwnerLockFile);
       },
       true},
      {"Sweep-1.0.0-updater-lockdr",
       [](const fs::path& path) { fs::create_directories(path / kOwnerLockFile); }},
  };
  // Wine makes no symbolic links ("Function not implemented"); there the rows that need one
  // are left out.
  std::error_code no_links;
  fs::create_symlink(elsewhere / kOwnerLockFile, scratch_.path() / "link-probe", no_links);
  std::vector<Kept> kept;
  for (const auto& each : all_kept) {
    if (!each.link || !no_links) kept.push_back(each);
  }
  for (const auto& each : kept) each.make(temp_.path() / each.name);
  const fs::path abandoned = temp_.path() / "Sweep-1.0.0-updater-gone00";
  fs::create_directories(abandoned);
  testing::write_file(abandoned / kOwnerLockFile, "");

  EXPECT_EQ(remove_abandoned_temp_dirs(ours), std::vector<std::string>{"Sweep-1.0.0-updater-gone00"});
  for (const auto& each : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(temp_.path() / each.name))) << each.name;
  EXPECT_TRUE(fs::exists(elsewhere / kOwnerLockFile));
}

TEST_F(OwnedFolders, AFolderGivenAwayStaysAndOneDroppedGoesAtOnce) {
  auto given = OwnedTempDir::make(kPrefix);
  auto dropped = OwnedTempDir::make(kPrefix);
  ASSERT_TRUE(given && dropped);
  const fs::path given_path = given->path(), dropped_path = dropped->path();
  given->give_away();
  { OwnedTempDir gone = std::move(*dropped); }
  EXPECT_FALSE(fs::exists(dropped_path));
  EXPECT_TRUE(fs::exists(given_path));
  EXPECT_FALSE(fs::exists(given_path / kOwnerLockFile));
  EXPECT_EQ(remove_abandoned_temp_dirs(ours), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(given_path));
}

// A temporary folder longer than 260 characters, with folders in it deeper than the C
// library's listing reaches: made, removed when dropped, and swept once abandoned.
TEST_F(OwnedFolders, WorkInATemporaryFolderPast260CharactersAndAtAnyDepth) {
  const fs::path long_temp = temp_.path() / testing::long_folders();
  fs::create_directories(long_temp);
  ASSERT_GT(path_text(long_temp).size(), 260u);
  testing::ScopedEnv tmp(testing::kTempFolderVariable, path_argument(long_temp));
  const fs::path deep = testing::long_folders(12);

  fs::path dropped;
  {
    auto dir = OwnedTempDir::make(kPrefix);
    ASSERT_TRUE(dir.has_value()) << dir.error();
    dropped = dir->path();
    EXPECT_EQ(dropped.parent_path(), long_temp);
    testing::write_file(dropped / deep / "package", "p");
    ASSERT_EQ(testing::read_file(dropped / deep / "package"), "p");
  }
  EXPECT_FALSE(fs::exists(dropped));

  const fs::path abandoned = long_temp / "Sweep-1.0.0-updater-gone00";
  testing::write_file(abandoned / kOwnerLockFile, "");
  testing::write_file(abandoned / deep / "package", "p");
  ASSERT_EQ(testing::read_file(abandoned / deep / "package"), "p");
  EXPECT_EQ(remove_abandoned_temp_dirs(ours), std::vector<std::string>{"Sweep-1.0.0-updater-gone00"});
  EXPECT_FALSE(fs::exists(abandoned));
}

// The folders an installer was started from: given away, so without a lock file. Only those
// go; a folder whose lock is held or still being made, an empty one, a link and a folder of
// another user stay.
TEST_F(OwnedFolders, OnlyFoldersGivenAwayGoWithTheSweepOfFinishedHandOffs) {
  auto given = OwnedTempDir::make(kPrefix);
  auto held = OwnedTempDir::make(kPrefix);
  ASSERT_TRUE(given && held);
  const std::string given_name = path_text(given->path().filename());
  testing::write_file(given->path() / "Sweep-1.0.0-installer.exe", "MZ");
  given->give_away();

  const fs::path elsewhere = scratch_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  testing::write_file(elsewhere / "keep", "k");
  const auto with_file = [](const fs::path& path) {
    fs::create_directories(path);
    testing::write_file(path / "setup.exe", "MZ");
  };
  struct Kept {
    const char* name;
    std::function<bool(const fs::path&)> make;  // false: this system cannot make it
  };
  const Kept all_kept[] = {
      {"Sweep-1.0.0-updater-empty0", [](const fs::path& path) { return fs::create_directories(path); }},
      {"Sweep-1.0.0-updater-unheld",
       [&](const fs::path& path) {
         with_file(path);
         testing::write_file(path / kOwnerLockFile, "");
         return true;
       }},
      {"Other-1.0.0-updater-abcdef",
       [&](const fs::path& path) {
         with_file(path);
         return true;
       }},
      {"Sweep-1.0.0-updater-linked",
       [&](const fs::path& path) {
         std::error_code no_links;  // Wine makes none ("Function not implemented")
         fs::create_directory_symlink(elsewhere, path, no_links);
         return !no_links;
       }},
      {"Sweep-1.0.0-updater-others",
       [&](const fs::path& path) {
         with_file(path);
         if (testing::give_to_another_user(path)) return true;
         // Where no other user can own it (Windows: the temporary folder is the user's own),
         // the folder would be this user's hand-off like any other.
         fs::remove_all(path);
         return false;
       }},
  };
  std::vector<std::string> kept{path_text(held->path().filename())};
  for (const auto& each : all_kept) {
    if (each.make(temp_.path() / each.name)) kept.push_back(each.name);
  }

  EXPECT_EQ(remove_given_away_temp_dirs(ours), std::vector<std::string>{given_name});
  EXPECT_FALSE(present(given_name));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(temp_.path() / name))) << name;
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
  EXPECT_TRUE(fs::exists(held->path() / kOwnerLockFile));
}

}  // namespace
}  // namespace tsy::platform
