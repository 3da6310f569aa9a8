// Profile seeding where Linux has its own cases: symbolic links, names that differ in case
// only, and a data home the user may not write to.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backend/profile.h"
#include "seed_tree.h"

namespace tsy::backend {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Names differing in case are two files here (on Windows one).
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

TEST(SeedProfileFailure, OnlyLinksAndSubdirectoriesCountAsEmpty) {
  SeedTree t;
  fs::remove_all(t.seed);
  write_file(t.seed / "a" / "b.txt", "x");
  fs::create_symlink(t.root / "nowhere", t.seed / "dangling");
  write_file(t.root / "outside.txt", "not shipped\n");
  fs::create_symlink(t.root / "outside.txt", t.seed / "linked.txt");
  auto written = seed_profile(t.seed, t.profile);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "the profile seed directory is empty: " + t.seed.string());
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

}  // namespace
}  // namespace tsy::backend
