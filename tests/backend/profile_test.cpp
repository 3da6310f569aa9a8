// Directory resolution and profile seeding on a real file system.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "backend/profile.h"
#include "test_helpers.h"

namespace tsy::backend {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Names = std::vector<std::string>;

// A seed directory with three files and a profile that does not exist yet.
struct SeedTree {
  SeedTree() {
    write_file(seed / "settings.yml", "theme: system\n");
    write_file(seed / "cordis.patch.yml", "patches: []\n");
    write_file(seed / "welcome.md", "# Welcome\n");
  }

  // The regular seed files in the order the directory lists them.
  Names listed() const {
    Names names;
    for (const auto& entry : fs::directory_iterator(seed)) {
      if (entry.is_regular_file() && !entry.is_symlink()) names.push_back(entry.path().filename());
    }
    return names;
  }

  TempDir root;
  fs::path seed = root / "seed";
  fs::path home = root / "data" / "tsy-home";
  fs::path profile = home / "profiles" / "desktop";
};

class SeedProfile : public ::testing::Test, protected SeedTree {};

TEST_F(SeedProfile, FirstLaunchCreatesTheProfileAndCopiesEverything) {
  auto written = seed_profile(seed, profile);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, listed());
  EXPECT_EQ(written->size(), 3u);
  EXPECT_EQ(read_file(profile / "settings.yml"), "theme: system\n");
  EXPECT_EQ(read_file(profile / "cordis.patch.yml"), "patches: []\n");
}

TEST_F(SeedProfile, SecondLaunchCopiesNothingAndKeepsModificationTimes) {
  ASSERT_TRUE(seed_profile(seed, profile).has_value());
  auto past = fs::file_time_type::clock::now() - std::chrono::hours(48);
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
  write_file(profile / "welcome.md", "# Welcomf\n");        // same length, other bytes
  write_file(profile / "cordis.patch.yml", "patches: [mine]\n");
  write_file(profile / "notes.txt", "only in the profile\n");

  auto written = seed_profile(seed, profile);
  ASSERT_TRUE(written.has_value()) << written.error();
  Names expected;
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
  fs::remove(profile / "cordis.patch.yml");
  auto written = seed_profile(seed, profile);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, Names{"cordis.patch.yml"});
  EXPECT_EQ(read_file(profile / "cordis.patch.yml"), "patches: []\n");
}

TEST_F(SeedProfile, PatchFileNameIsMatchedExactly) {
  write_file(seed / "Cordis.patch.yml", "shipped\n");
  ASSERT_TRUE(seed_profile(seed, profile).has_value());
  write_file(profile / "Cordis.patch.yml", "edited\n");
  EXPECT_EQ(seed_profile(seed, profile).value(), Names{"Cordis.patch.yml"});
  EXPECT_EQ(read_file(profile / "Cordis.patch.yml"), "shipped\n");
}

TEST_F(SeedProfile, SymbolicLinksAndSubdirectoriesAreSkipped) {
  write_file(root / "outside.txt", "not shipped\n");
  fs::create_symlink(root / "outside.txt", seed / "linked.txt");
  fs::create_directory_symlink(root.path(), seed / "linked-dir");
  write_file(seed / "nested" / "deep.txt", "deep\n");

  auto written = seed_profile(seed, profile);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(written->size(), 3u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile / "linked.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile / "linked-dir")));
  EXPECT_FALSE(fs::exists(profile / "nested"));
}

TEST(SeedProfileFailure, EndsThePassWithTheSystemMessage) {
  struct Case {
    std::string name;
    std::function<void(SeedTree&)> prepare;
    std::function<std::string(SeedTree&)> error;
  };
  const Case cases[] = {
      {"only subdirectories and links count as empty",
       [](SeedTree& t) {
         fs::remove_all(t.seed);
         write_file(t.seed / "a" / "b.txt", "x");
         fs::create_symlink(t.root / "nowhere", t.seed / "dangling");
       },
       [](SeedTree& t) { return "the profile seed directory is empty: " + t.seed.string(); }},
      {"missing seed directory", [](SeedTree& t) { fs::remove_all(t.seed); },
       [](SeedTree&) { return std::string("No such file or directory"); }},
      {"a directory where the seed has a file", [](SeedTree& t) { fs::create_directories(t.profile / "settings.yml"); },
       [](SeedTree&) { return std::string("Is a directory"); }},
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

TEST_F(SeedProfile, ReadOnlyDataHome) {
  fs::path data = home.parent_path();
  fs::create_directories(data);
  // Permissions bind only unprivileged users, so the pass runs in a child that drops to
  // "nobody" when the tests run as root.
  for (const fs::path& folder : {root.path(), seed}) fs::permissions(folder, fs::perms(0755));
  fs::permissions(seed / "settings.yml", fs::perms(0644));
  fs::permissions(data, fs::perms(0555));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto written = seed_profile(seed, profile);
    std::string outcome = written ? "ok" : written.error();
    [[maybe_unused]] auto ignored = ::write(pipe_fds[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string outcome;
  char buffer[256];
  for (ssize_t count; (count = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, count);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(outcome, "Permission denied");
  EXPECT_FALSE(fs::exists(home));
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
  EXPECT_EQ(dirs->seed, "/opt/tessaly/backend/profile");
  EXPECT_EQ(dirs->home, "/home/u/.local/share/com.mallowfen.tsy-desktop/tsy-home");
  EXPECT_EQ(dirs->profile, "/home/u/.local/share/com.mallowfen.tsy-desktop/tsy-home/profiles/desktop");
}

}  // namespace
}  // namespace tsy::backend
