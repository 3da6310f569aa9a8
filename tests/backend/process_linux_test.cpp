// The process spawner where Linux has more to show: the session and the descriptors the
// runtime gets, the system's messages for the keeper, and a keeper that is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/unique_fd.h"
#include "platform_forms.h"
#include "spawner_fixture.h"

namespace tsy::platform {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using namespace std::chrono_literals;

TEST(Command, NamesTheProgramInTheFolder) {
  EXPECT_EQ(Command("/opt/app", "tsy-runtime").program(), "/opt/app/tsy-runtime");
}

// Waits (generously) for a file the stand-in writes.
std::string await_file(const fs::path& path) {
  testing::wait_for_file(path);
  return testing::read_file(path);
}

TEST_F(Spawner, PassesArgumentsAndEnvironmentInItsOwnSessionWithoutStrayDescriptors) {
  // A descriptor this process leaves inheritable must not reach the child.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  write_file(script, "record " + (dir / "record").string() + "\nhang\n");
  auto spawned = Command(testing::stand_in_dir(), "tsy-runtime")
                     .env("TSY_HOME", "/home/ü ser")
                     .env("TSY_TELEMETRY_DISABLED", "1")
                     .args({script.string(), "--flag", "two words", ""})
                     .spawn();
  ::close(stray);
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  std::string record = await_file(dir / "record");
  int pid = spawned->child.pid();
  EXPECT_EQ(record, "pid " + std::to_string(pid) + "\nsid " + std::to_string(pid) + "\nfds 0 1 2\narg " +
                        script.string() + "\narg --flag\narg two words\narg \nenv TSY_HOME=/home/ü ser\n" +
                        "env TSY_TELEMETRY_DISABLED=1\n");
  EXPECT_TRUE(spawned->child.kill());
  collect(spawned->output);
}

TEST_F(Spawner, FailuresCarryTheSystemMessage) {
  fs::create_symlink(testing::stand_in_dir() / "tsy-keeper", dir / "tsy-keeper");
  auto missing = Command(dir.path(), "tsy-runtime").spawn();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");

  auto no_keeper = Command(dir.path(), "tsy-runtime-alone");
  write_file(no_keeper.program(), "#!/bin/sh\n");
  fs::permissions(no_keeper.program(), fs::perms(0755));
  fs::remove(dir / "tsy-keeper");
  auto unkept = no_keeper.spawn();
  ASSERT_FALSE(unkept.has_value());
  EXPECT_EQ(unkept.error(), (dir / "tsy-keeper").string() + ": No such file or directory");
  fs::create_symlink(testing::stand_in_dir() / "tsy-keeper", dir / "tsy-keeper");

  write_file(dir / "tsy-runtime", "#!/bin/sh\n");
  fs::permissions(dir / "tsy-runtime", fs::perms(0644));
  auto not_executable = Command(dir.path(), "tsy-runtime").spawn();
  ASSERT_FALSE(not_executable.has_value());
  // Root may run any file with an execute bit, but none is set here.
  EXPECT_EQ(not_executable.error(), "Permission denied");
}

// The program that spawns the runtime, as a process of its own: TSY_SPAWNING_PARENT run with
// `script` as the user `uid`.
struct ParentAsUser {
  pid_t pid = -1;
  pid_t runtime = -1;  // -1 when it did not start one

  // The program ends, killed.
  void kill() {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
};

// Starts the spawning parent and the stand-in runtime copied into `programs`, which the user
// can reach (the build folder may lie in a folder only its owner enters, as a fresh clone in
// a temporary folder does).
ParentAsUser start_parent_as(const fs::path& script, std::optional<uid_t> uid, const fs::path& programs) {
  fs::copy_file(TSY_SPAWNING_PARENT, programs / "spawning-parent");
  fs::copy(testing::stand_in_dir(), programs / "stand-in", fs::copy_options::recursive);
  const std::string parent_program = (programs / "spawning-parent").string();
  const std::string stand_in = (programs / "stand-in").string();
  int out[2];
  if (::pipe(out) != 0) return {};
  ParentAsUser parent;
  parent.pid = ::fork();
  if (parent.pid == 0) {
    ::dup2(out[1], 1);
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(126);
    ::execl(parent_program.c_str(), parent_program.c_str(), stand_in.c_str(), script.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (!line.empty()) parent.runtime = std::stoi(line);
  return parent;
}

// Whether a process of `uid` (of this process when not given) may have a PID namespace of its
// own, directly or through a user namespace: asked of a child that tries and ends.
bool pid_namespace_allowed(std::optional<uid_t> uid) {
  const pid_t probe = ::fork();
  if (probe == 0) {
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(2);
    ::_exit(::unshare(CLONE_NEWPID) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0 ? 0 : 1);
  }
  int status = 0;
  return probe > 0 && ::waitpid(probe, &status, 0) == probe && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string pid_namespace_of(pid_t pid) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", error).string();
}

// A keeper that dies, whoever kills it, takes the whole tree with it: the runtime's child
// and daemon do not outlive the program. Where the kernel gives the user no PID namespace,
// the keeper cannot promise that (see platform/keeper/keeper.cpp), and the test says so.
class KilledKeeper : public Spawner {
 protected:
  void expect_nothing_survives(std::optional<uid_t> uid) {
    if (!pid_namespace_allowed(uid)) {
      GTEST_SKIP() << "this machine gives the user no PID namespace (unprivileged user namespaces are off or "
                      "confined): a keeper killed outright leaves the runtime's descendants running here";
    }
    struct Case {
      const char* name;
      bool runtime_kills;  // the runtime kills its keeper once DIR/go exists
      std::function<void(const fs::path& dir, pid_t init, pid_t holder)> kill;
    };
    const Case cases[] = {
        {"the runtime kills its keeper", true, [](const fs::path& dir, pid_t, pid_t) { write_file(dir / "go", ""); }},
        {"the keeper is killed (as the out-of-memory killer does)", false,
         [](const fs::path&, pid_t init, pid_t) { pidfd_signal(init, SIGKILL); }},
        {"the process the program started is killed", false,
         [](const fs::path&, pid_t, pid_t holder) { pidfd_signal(holder, SIGKILL); }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      TempDir pids;
      fs::permissions(pids.path(), fs::perms::all);  // for a runtime of another user
      const fs::path steps = pids / "script";
      const std::string kill_keeper = "await-file " + (pids / "go").string() + "\nkill-keeper\n";
      write_file(steps, "spawn-tree " + pids.path().string() + "\n" + (c.runtime_kills ? kill_keeper : "") + "hang\n");
      fs::permissions(steps, fs::perms::all);
      TempDir programs;
      fs::permissions(programs.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                           fs::perms::group_read | fs::perms::others_read);
      ParentAsUser parent = start_parent_as(steps, uid, programs.path());
      ASSERT_GT(parent.runtime, 0) << "the parent did not start the runtime";
      auto tree = pin_tree(parent.runtime, pids.path());
      const pid_t init = testing::parent_of(parent.runtime);
      const pid_t holder = testing::parent_of(init);
      tree.push_back({"holder", testing::PinnedProcess(holder)});
      ASSERT_TRUE(tree.back().process);
      ASSERT_NE(holder, parent.pid) << "the keeper holds the tree without a namespace";
      EXPECT_NE(pid_namespace_of(parent.runtime), pid_namespace_of(::getpid()));
      ASSERT_EQ(still_alive(tree, 0ms).size(), tree.size());

      // Both are known to run: no other process can have their pids yet.
      c.kill(pids.path(), init, holder);
      parent.kill();
      EXPECT_EQ(still_alive(tree, 3s), std::vector<std::string>{});
    }
  }

  static void pidfd_signal(pid_t pid, int signal) {
    const UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ASSERT_EQ(::syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0), 0) << pid;
  }
};

TEST_F(KilledKeeper, TakesTheTreeWithIt) { expect_nothing_survives(std::nullopt); }

TEST_F(KilledKeeper, TakesTheTreeOfAnUnprivilegedUserWithIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the tree as another, unprivileged user";
  expect_nothing_survives(65534);  // nobody
}

}  // namespace
}  // namespace tsy::platform
