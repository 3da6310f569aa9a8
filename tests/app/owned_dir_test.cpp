// Owned temporary folders with real processes: a folder whose maker runs is kept, one whose
// maker was killed is removed by the next sweep, and nothing that is not such a folder of
// this user is touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/owned_dir.h"
#include "process_helpers.h"
#include "temp_dir.h"

namespace tsy::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kPrefix = "Sweep-1.0.0-updater-";

// Judges by name alone; whether a folder with a fitting name is abandoned is for the sweep to find
// out.
bool ours(std::string_view name) { return name.starts_with(kPrefix); }

// The system temporary directory is a scratch folder while the object lives.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const fs::path& path) {
    // Copied into a string because the pointer from getenv may no longer hold after setenv. If the
    // variable was unset, `old_` stays empty and the destructor unsets it again.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", path.c_str(), 1);
  }
  ~TemporaryDirectory() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

class OwnedFolders : public ::testing::Test {
 protected:
  // A process that makes an owned folder, names it in a file and waits to be killed.
  pid_t start_owner() {
    // Kept in the scratch folder, outside the temporary directory that is swept, and numbered so
    // that owners do not overwrite each other's file.
    const fs::path named = scratch_.path() / ("named-" + std::to_string(owners_.size()));
    const pid_t pid = testing::start_child(
        [&] {
          auto dir = OwnedTempDir::make(kPrefix);
          if (!dir) std::exit(3);
          testing::write_file(named.string() + ".part", dir->path().filename().string());
          // The name is written to a side file and then renamed in one step, so the waiting parent
          // cannot read half a name.
          fs::rename(named.string() + ".part", named);
          // pause() returns after a handled signal, hence the loop. The child ends only by being
          // killed, so the destructor of `dir` never runs and the folder is left behind.
          for (;;) ::pause();
        },
        scratch_.path() / "owner-stderr");
    EXPECT_GT(pid, 0);
    owners_.push_back(pid);
    // Waits up to 3000 times 10 ms, about 30 seconds, for the child to have made its folder.
    for (int i = 0; i < 3000 && !fs::exists(named); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Added in step with `owners_`, so the same index gives a process and its folder.
    folders_.push_back(testing::read_file(named));
    return pid;
  }

  bool present(const std::string& name) const { return fs::exists(temp_.path() / name); }

  // Runs before the members are destroyed, so the owners are gone before their temporary folders
  // are removed.
  void TearDown() override {
    for (pid_t pid : owners_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  TempDir scratch_;
  TempDir temp_;
  // Declared after `temp_`, whose path it needs, and therefore destroyed first: the variable is
  // restored before the folder goes.
  TemporaryDirectory tmpdir_{temp_.path()};
  std::vector<pid_t> owners_;
  std::vector<std::string> folders_;
};

TEST_F(OwnedFolders, AFolderGoesOnceItsOwnerIsKilled) {
  const pid_t killed = start_owner();
  start_owner();  // runs on
  ASSERT_EQ(folders_.size(), 2u);
  ASSERT_TRUE(present(folders_[0]) && present(folders_[1]));
  EXPECT_TRUE(fs::exists(temp_.path() / folders_[0] / kOwnerLockFile));

  // While both run, neither is taken.
  EXPECT_EQ(remove_abandoned_temp_dirs(ours), std::vector<std::string>{});
  // Gives the folder some content besides the lock file, so the sweep must remove a folder that is
  // not empty.
  testing::write_file(temp_.path() / folders_[0] / "package", std::string(100000, 'p'));

  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  // kill() only sends the signal. Waiting makes sure the process has ended, and its hold on the
  // lock with it, before the sweep looks.
  ASSERT_EQ(::waitpid(killed, nullptr, 0), killed);
  EXPECT_EQ(remove_abandoned_temp_dirs(ours), std::vector<std::string>{folders_[0]});
  EXPECT_FALSE(present(folders_[0]));
  EXPECT_TRUE(present(folders_[1]));
}

TEST_F(OwnedFolders, OnlyFoldersOfThisProgramWithAnUnheldLockGo) {
  // Each looks like an abandoned folder in one way and is not one in another.
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  testing::write_file(elsewhere / kOwnerLockFile, "");
  // In turn: no lock file, another program's prefix, a link in place of the folder, a link in
  // place of the lock file, and a folder in place of the lock file.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } kept[] = {
      {"Sweep-1.0.0-updater-nolock", [](const fs::path& path) { fs::create_directories(path); }},
      {"Other-1.0.0-updater-abcdef",
       [](const fs::path& path) {
         fs::create_directories(path);
         testing::write_file(path / kOwnerLockFile, "");
       }},
      {"Sweep-1.0.0-updater-linked", [&](const fs::path& path) { fs::create_directory_symlink(elsewhere, path); }},
      {"Sweep-1.0.0-updater-lockln",
       [&](const fs::path& path) {
         fs::create_directories(path);
         fs::create_symlink(elsewhere / kOwnerLockFile, path / kOwnerLockFile);
       }},
      {"Sweep-1.0.0-updater-lockdr",
       [](const fs::path& path) { fs::create_directories(path / kOwnerLockFile); }},
  };
  for (const auto& each : kept) each.make(temp_.path() / each.name);
  // The counterexample: right prefix and a plain lock file that nobody holds. Without it, a sweep
  // that removes nothing would pass.
  const fs::path abandoned = temp_.path() / "Sweep-1.0.0-updater-gone00";
  fs::create_directories(abandoned);
  testing::write_file(abandoned / kOwnerLockFile, "");

  EXPECT_EQ(remove_abandoned_temp_dirs(ours), std::vector<std::string>{"Sweep-1.0.0-updater-gone00"});
  // symlink_status looks at the link itself and does not follow it, so a removed link is noticed
  // even though its target still exists.
  for (const auto& each : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(temp_.path() / each.name))) << each.name;
  // Two of the rows link to this place, so it also shows that nothing was deleted through a link.
  EXPECT_TRUE(fs::exists(elsewhere / kOwnerLockFile));
}

TEST_F(OwnedFolders, AFolderGivenAwayStaysAndOneDroppedGoesAtOnce) {
  auto given = OwnedTempDir::make(kPrefix);
  auto dropped = OwnedTempDir::make(kPrefix);
  ASSERT_TRUE(given && dropped);
  // Copied now, because `dropped` is moved from below.
  const fs::path given_path = given->path(), dropped_path = dropped->path();
  given->give_away();
  { OwnedTempDir gone = std::move(*dropped); }
  // The move made `gone` the owner, and the end of its scope removed the folder without any sweep.
  EXPECT_FALSE(fs::exists(dropped_path));
  EXPECT_TRUE(fs::exists(given_path));
  // Giving the folder away takes out the lock file, which is why the sweep below passes over it in
  // spite of its fitting prefix.
  EXPECT_FALSE(fs::exists(given_path / kOwnerLockFile));
  EXPECT_EQ(remove_abandoned_temp_dirs(ours), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(given_path));
}

}  // namespace
}  // namespace tsy::platform
