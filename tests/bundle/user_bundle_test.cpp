// The version folders and "current": installing beside the running version, switching,
// pruning, the rollback note, and installs cut short by a kill at any moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "bundle/rollback_note.h"
#include "bundle/user_bundle.h"
#include "tar_writer.h"
#include "temp_dir.h"

namespace tsy::bundle {
namespace {

namespace fs = std::filesystem;
using testing::bundle_entries;
using testing::read_file;
using testing::TempDir;
using testing::write_tar_gz;

// What "<root>/current/tsy-desktop" prints when run.
std::string run_current(const fs::path& root) {
  // With standard error joined in, a missing or broken program shows its message in the compared
  // text.
  const std::string command = (root / "current" / "tsy-desktop").string() + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  ::pclose(pipe);
  return output;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified. In byte order '.' comes before digits and digits before
  // letters, so a leftover such as ".incoming-" would be listed first and "current" comes after
  // the versions.
  std::ranges::sort(names);
  return names;
}

// Archives lie beside the root "app", so they do not appear in a listing of it. The root does not
// exist until the first install or until a test creates it.
class UserBundle : public ::testing::Test {
 protected:
  // Installs a version whose program prints its version, and returns the archive.
  fs::path archive_of(const std::string& version) {
    const fs::path file = dir_ / (version + ".tar.gz");
    write_tar_gz(file, bundle_entries("echo " + version));
    return file;
  }
  void install(const std::string& version) {
    // The cap is 1 MiB, ample for one short script. Unpacking does not move "current"; a test
    // switches with point_current_at.
    ASSERT_TRUE(unpack_version(root_, archive_of(version), version, 1 << 20));
  }

  TempDir dir_;
  fs::path root_ = dir_ / "app";
};

TEST_F(UserBundle, InstallsBesideTheCurrentVersionAndSwitches) {
  install("0.1.0");
  ASSERT_TRUE(point_current_at(root_, "0.1.0"));
  EXPECT_EQ(current_version(root_), "0.1.0");
  EXPECT_EQ(run_current(root_), "0.1.0\n");

  install("0.2.0");
  EXPECT_EQ(run_current(root_), "0.1.0\n") << "installing must not switch";
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"0.1.0", "0.2.0", "current"}));
  ASSERT_TRUE(point_current_at(root_, "0.2.0"));
  EXPECT_EQ(run_current(root_), "0.2.0\n");
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.2.0") << "a relative link, so the root may move";
}

TEST_F(UserBundle, RefusesBadVersionsAndBundlesAndLeavesNothing) {
  install("0.1.0");
  ASSERT_TRUE(point_current_at(root_, "0.1.0"));

  const fs::path no_program = dir_ / "no-program.tar.gz";
  write_tar_gz(no_program, {{.name = "README", .data = "hello"}});
  auto unpacked = unpack_version(root_, no_program, "0.2.0", 1 << 20);
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error(), "the bundle holds no program named tsy-desktop");

  const fs::path not_executable = dir_ / "not-executable.tar.gz";
  // The name is right but 0644 has no execute bit, which is enough to refuse the bundle.
  write_tar_gz(not_executable, {{.name = "tsy-desktop", .data = "#!/bin/sh\n", .mode = 0644}});
  EXPECT_FALSE(unpack_version(root_, not_executable, "0.2.0", 1 << 20));

  for (const char* name : {"../0.2.0", ".hidden", "current", "a/b", ""}) {
    // The archive itself is good, so the name alone is what gets refused.
    EXPECT_FALSE(unpack_version(root_, archive_of("0.2.0"), name, 1 << 20)) << name;
    EXPECT_FALSE(point_current_at(root_, name)) << name;
  }
  EXPECT_FALSE(unpack_version(root_, archive_of("0.1.0"), "0.1.0", 1 << 20)) << "never over the current version";
  EXPECT_FALSE(point_current_at(root_, "9.9.9")) << "not installed";

  // The list also shows that no attempt left a temporary folder or link behind.
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"0.1.0", "current"}));
  EXPECT_EQ(run_current(root_), "0.1.0\n");
}

TEST_F(UserBundle, ReplacesTheFolderOfAnEarlierAttempt) {
  install("0.1.0");
  ASSERT_TRUE(point_current_at(root_, "0.1.0"));
  // This folder stands for an attempt cut short. It is not the current version, so the install may
  // replace it, unlike 0.1.0 in the test above.
  testing::write_file(root_ / "0.2.0" / "tsy-desktop", "half written");
  install("0.2.0");
  ASSERT_TRUE(point_current_at(root_, "0.2.0"));
  EXPECT_EQ(run_current(root_), "0.2.0\n");
}

TEST_F(UserBundle, KeepsOnlyTheNamedVersions) {
  for (const char* version : {"0.1.0", "0.2.0", "0.3.0"}) install(version);
  ASSERT_TRUE(point_current_at(root_, "0.3.0"));
  // The dot names are like those a killed install and a killed switch leave; keep_only removes
  // them along with 0.1.0 but spares "current" and the note.
  fs::create_directory(root_ / ".incoming-abc123");
  fs::create_directory_symlink("0.1.0", root_ / ".current-xyz789");
  ASSERT_TRUE(write_rollback_note(root_, {"0.4.0", "0.3.0", "why"}));

  keep_only(root_, {"0.3.0", "0.2.0"});
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"0.2.0", "0.3.0", "current", "rollback.json"}));
}

TEST_F(UserBundle, TheRollbackNoteIsReadOnce) {
  fs::create_directories(root_);
  EXPECT_FALSE(take_rollback_note(root_));
  ASSERT_TRUE(write_rollback_note(root_, {"0.3.0", "0.2.0", "exited with status 3 before its window showed"}));
  const auto note = take_rollback_note(root_);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->failed_version, "0.3.0");
  EXPECT_EQ(note->restored_version, "0.2.0");
  EXPECT_EQ(note->reason, "exited with status 3 before its window showed");
  EXPECT_FALSE(take_rollback_note(root_));

  testing::write_file(root_ / "rollback.json", "{not json");
  EXPECT_FALSE(take_rollback_note(root_));
  EXPECT_FALSE(fs::exists(root_ / "rollback.json")) << "a broken note must not come back at every start";
}

// Runs `step` in a child process and kills it with SIGKILL once `started` holds (or at the
// end of the step); true when the kill came before the step finished.
bool kill_during(const std::function<void()>& step, const std::function<bool()>& started) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child works on a copy of the test's memory and is ended by _exit, so it neither returns
    // into the test nor runs its cleanup.
    step();
    ::_exit(0);
  }
  // Past the deadline the child is killed even if started() never held.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!started() && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // With WNOHANG the result is 0 while the child runs and its pid once it has ended. It is then
    // already reaped, so nothing is left to kill.
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child can still finish between the last check and the kill; its status then shows a normal
  // exit and the result is false.
  return WIFSIGNALED(status);
}

TEST_F(UserBundle, AnInstallKilledWhileUnpackingLeavesTheOldVersionRunning) {
  install("0.1.0");
  ASSERT_TRUE(point_current_at(root_, "0.1.0"));
  // Big enough that unpacking and syncing take a while; compresses to little.
  auto entries = bundle_entries("echo 0.2.0");
  // 64 files of 1 MiB make 64 MiB, below the 1 GiB cap given to the unpack.
  for (int i = 0; i < 64; ++i) entries.push_back({.name = "data/" + std::to_string(i), .data = std::string(1 << 20, 'x')});
  const fs::path big = dir_ / "big.tar.gz";
  write_tar_gz(big, entries);

  // An ".incoming-" folder marks an unpack under way, so the kill is sent once one appears.
  auto incoming_exists = [&] {
    for (const auto& name : names_in(root_)) {
      if (name.starts_with(".incoming-")) return true;
    }
    return false;
  };
  const bool killed = kill_during([&] { (void)unpack_version(root_, big, "0.2.0", 1ULL << 30); }, incoming_exists);
  EXPECT_TRUE(killed) << "the unpack finished before the kill; the case did not happen";
  EXPECT_EQ(run_current(root_), "0.1.0\n");
  // A part-filled folder must not carry the version's own name, or it could be taken for an
  // installed version.
  EXPECT_FALSE(fs::exists(root_ / "0.2.0"));

  // The next attempt succeeds and the leftover goes with the next prune.
  ASSERT_TRUE(unpack_version(root_, big, "0.2.0", 1ULL << 30));
  ASSERT_TRUE(point_current_at(root_, "0.2.0"));
  keep_only(root_, {"0.2.0", "0.1.0"});
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"0.1.0", "0.2.0", "current"}));
  EXPECT_EQ(run_current(root_), "0.2.0\n");
}

TEST_F(UserBundle, ASwitchKilledAtAnyMomentLeavesAWholeVersion) {
  install("0.1.0");
  install("0.2.0");
  ASSERT_TRUE(point_current_at(root_, "0.1.0"));
  // A child switching back and forth is killed after a growing delay, landing at different
  // points of the switch.
  for (int round = 0; round < 20; ++round) {
    // The delay grows from 0 in the first round to 9.5 ms in the last, 500 µs times 19.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(500 * round);
    // The result is not needed: the step loops without end, so the kill is what stops it.
    kill_during(
        [&] {
          for (;;) {
            (void)point_current_at(root_, "0.2.0");
            (void)point_current_at(root_, "0.1.0");
          }
        },
        [&] { return std::chrono::steady_clock::now() >= until; });
    const std::string shown = run_current(root_);
    // Either version will do, as the kill may land before or after a switch; what must not happen
    // is a missing or dangling "current".
    EXPECT_TRUE(shown == "0.1.0\n" || shown == "0.2.0\n") << "round " << round << ": " << shown;
  }
  // A killed switch may leave a temporary ".current-" link, which this prune has to clear.
  keep_only(root_, {"0.1.0", "0.2.0"});
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"0.1.0", "0.2.0", "current"}));
}

}  // namespace
}  // namespace tsy::bundle
