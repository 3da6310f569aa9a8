// The process spawner where Linux has more to show: the session and the descriptors the
// runtime gets, the system's messages for the keeper, a keeper that is killed, and how the
// keeper holds the tree where it has no PID namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/cgroup_linux.h"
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
  std::string hold_note;

  // The program ends, killed; once.
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
};

// Enters a user namespace of this process's own ids whose limits allow no user or PID
// namespace below it, as a hardened kernel or a container refuses them.
bool refuse_namespaces() {
  const auto write_to = [](const char* file, const std::string& text) {
    const UniqueFd fd(::open(file, O_WRONLY | O_CLOEXEC));
    return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
  return ::unshare(CLONE_NEWUSER) == 0 && write_to("/proc/self/setgroups", "deny") &&
         write_to("/proc/self/uid_map", uid + " " + uid + " 1") && write_to("/proc/self/gid_map", gid + " " + gid + " 1") &&
         write_to("/proc/sys/user/max_user_namespaces", "0") && write_to("/proc/sys/user/max_pid_namespaces", "0");
}

// Starts the spawning parent and the stand-in runtime copied into `programs`, which the user
// can reach (the build folder may lie in a folder only its owner enters, as a fresh clone in
// a temporary folder does).
enum class Namespaces {
  Allowed,
  TurnedOff,  // by the keeper's switch
  Refused,    // by the kernel: the parent runs in a user namespace that allows no more
};
ParentAsUser start_parent_as(const fs::path& script, std::optional<uid_t> uid, const fs::path& programs,
                             Namespaces namespaces = Namespaces::Allowed) {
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
    if (namespaces == Namespaces::TurnedOff) ::setenv(testing::kNoNamespaceSwitch, "1", 1);
    if (namespaces == Namespaces::Refused && !refuse_namespaces()) ::_exit(125);
    ::execl(parent_program.c_str(), parent_program.c_str(), stand_in.c_str(), script.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  const auto read_line = [&] {
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  if (const std::string line = read_line(); !line.empty()) parent.runtime = std::stoi(line);
  parent.hold_note = read_line();
  ::close(out[0]);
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
      EXPECT_EQ(parent.hold_note, "") << "a tree held in a namespace is held as promised";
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

constexpr uid_t kNobody = 65534;
const std::string kNoNamespace = "no PID namespace (turned off by TSY_KEEPER_NO_PID_NAMESPACE)";

// Why a process of `uid` (of this process when not given) may not make the cgroup v2 `name`
// below its own: the text the keeper gives, from a child that tries as the keeper does;
// empty when it may.
std::string cgroup_refusal(std::optional<uid_t> uid, const std::string& name) {
  int report[2];
  if (::pipe(report) != 0) return "pipe failed";
  const pid_t probe = ::fork();
  if (probe == 0) {
    std::string refusal;
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) {
      refusal = "could not become the user";
    } else if (auto own = cgroup::own_folder(); !own) {
      refusal = own.error();
    } else if (auto made = cgroup::make(*own, name); !made) {
      refusal = made.error();
    } else {
      ::rmdir(made->c_str());
    }
    ::_exit(::write(report[1], refusal.data(), refusal.size()) == static_cast<ssize_t>(refusal.size()) ? 0 : 1);
  }
  ::close(report[1]);
  std::string refusal;
  char buffer[512];
  for (ssize_t count; (count = ::read(report[0], buffer, sizeof buffer)) > 0;) {
    refusal.append(buffer, static_cast<size_t>(count));
  }
  ::close(report[0]);
  ::waitpid(probe, nullptr, 0);
  return refusal;
}

// Where the keeper has no PID namespace (here turned off, as a hardened kernel or a
// container refuses it), the program is told so with the reason, and the tree is held in a
// cgroup of its own where the user may make one, else by the keeper alone as a subreaper.
class WithoutNamespace : public KilledKeeper {
 protected:
  struct Case {
    const char* name;
    bool runtime_kills;  // the runtime kills its keeper once DIR/go exists
    std::function<void(const fs::path& dir, pid_t keeper, ParentAsUser& parent)> end;
  };

  // A tree started as a user with the keeper's namespace turned off.
  struct Tree {
    TempDir pids, programs;
    ParentAsUser parent;
    std::vector<Pinned> processes;  // the keeper, the runtime, its child and its daemon
    pid_t keeper = -1;
    std::vector<pid_t> below;  // the runtime, its child and its daemon, in order

    ~Tree() { parent.kill(); }  // also where a check stopped the test early
  };

  static void start(Tree& tree, const Case& c, std::optional<uid_t> uid,
                    Namespaces namespaces = Namespaces::TurnedOff) {
    fs::permissions(tree.pids.path(), fs::perms::all);  // for a runtime of another user
    const fs::path steps = tree.pids / "script";
    const std::string kill_keeper = "await-file " + (tree.pids / "go").string() + "\nkill-keeper\n";
    write_file(steps,
               "spawn-tree " + tree.pids.path().string() + "\n" + (c.runtime_kills ? kill_keeper : "") + "hang\n");
    fs::permissions(steps, fs::perms::all);
    fs::permissions(tree.programs.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                              fs::perms::group_read | fs::perms::others_read);
    tree.parent = start_parent_as(steps, uid, tree.programs.path(), namespaces);
    ASSERT_GT(tree.parent.runtime, 0) << "the parent did not start the runtime";
    tree.processes = pin_tree(tree.parent.runtime, tree.pids.path());
    tree.keeper = testing::parent_of(tree.parent.runtime);
    ASSERT_NE(tree.keeper, tree.parent.pid);
    EXPECT_EQ(pid_namespace_of(tree.parent.runtime), pid_namespace_of(::getpid()));
    tree.below = {tree.parent.runtime, std::stoi(testing::read_file(tree.pids / "child.pid")),
                  std::stoi(testing::read_file(tree.pids / "daemon.pid"))};
    ASSERT_EQ(still_alive(tree.processes, 0ms).size(), tree.processes.size());
  }
};

TEST_F(WithoutNamespace, ACgroupOfItsOwnEndsTheTreeAlsoAfterTheKeeperIsKilled) {
  if (const std::string refused = cgroup_refusal(std::nullopt, "tsy-probe"); !refused.empty()) {
    GTEST_SKIP() << "this process may make no cgroup v2 below its own (" << refused
                 << "): the keeper holds the tree as a subreaper alone here";
  }
  const fs::path own = *cgroup::own_folder();
  const Case cases[] = {
      {"the runtime kills its keeper", true,
       [](const fs::path& dir, pid_t, ParentAsUser&) { write_file(dir / "go", ""); }},
      {"the keeper is killed (as the out-of-memory killer does)", false,
       [](const fs::path&, pid_t keeper, ParentAsUser&) { pidfd_signal(keeper, SIGKILL); }},
      {"the program ends, and its end of the socket closes", false,
       [](const fs::path&, pid_t, ParentAsUser& parent) { parent.kill(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    start(tree, c, std::nullopt);
    if (HasFatalFailure()) return;
    const fs::path folder = own / ("tsy-keeper-" + std::to_string(tree.keeper));
    EXPECT_EQ(tree.parent.hold_note,
              kNoNamespace + ": holding the runtime's processes in the cgroup " + folder.string());
    // The runtime and all it started are in it (the daemon's middle process, which ends at
    // once, may be there too).
    const auto members = testing::read_lines(folder / "cgroup.procs");
    for (pid_t pid : tree.below) {
      EXPECT_NE(std::ranges::find(members, std::to_string(pid)), members.end()) << pid << " is not in " << folder;
    }

    // While the program lives it sees the keeper end and kills what is left in the cgroup.
    c.end(tree.pids.path(), tree.keeper, tree.parent);
    EXPECT_EQ(still_alive(tree.processes, 3s), std::vector<std::string>{});
    EXPECT_TRUE(testing::wait_until([&] { return !fs::exists(folder); })) << "the empty cgroup stays";
    tree.parent.kill();
    cgroup::kill_and_remove(folder, 1s);  // leaves nothing behind when the above failed
  }
}

// A start that fails leaves no cgroup behind, though the spawner kills the keeper as soon as
// it hears of the failure. The spawns run in a cgroup of the test's own, below which the
// keepers make theirs, apart from those of tests that run beside it.
TEST_F(WithoutNamespace, AFailedStartLeavesNoCgroup) {
  if (const std::string refused = cgroup_refusal(std::nullopt, "tsy-probe"); !refused.empty()) {
    GTEST_SKIP() << "this process may make no cgroup v2 below its own (" << refused << ")";
  }
  const fs::path mine = *cgroup::own_folder() / ("tsy-test-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkdir(mine.c_str(), 0755), 0) << mine;
  fs::create_symlink(testing::stand_in_dir() / "tsy-keeper", dir / "tsy-keeper");
  write_file(dir / "tsy-runtime", "#!/bin/sh\n");
  fs::permissions(dir / "tsy-runtime", fs::perms(0644));
  const pid_t spawner = ::fork();
  if (spawner == 0) {
    const UniqueFd procs(::open((mine / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    if (!procs || ::write(procs.get(), "0", 1) != 1) ::_exit(100);
    // The spawner's kill comes soon after the failure: a few tries show a keeper that would
    // remove its cgroup only after telling of it.
    int wrong = 0;
    for (int i = 0; i < 10; ++i) {
      auto failed = Command(dir.path(), "tsy-runtime").env(testing::kNoNamespaceSwitch, "1").spawn();
      if (failed.has_value() || failed.error() != "Permission denied") ++wrong;
    }
    ::_exit(wrong);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(spawner, &status, 0), spawner);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "spawns that did not fail as they should: " << status;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(mine)) {
    if (!entry.is_directory()) continue;
    left.push_back(entry.path().filename().string());
    cgroup::kill_and_remove(entry.path(), 1s);
  }
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_EQ(::rmdir(mine.c_str()), 0) << mine;
}

// A keeper killed with its program leaves its cgroup, processes and all; a later keeper that
// gets the same pid makes its cgroup afresh, ending what was left in the old one.
TEST(Cgroup, ALeftoverOfTheSameNameIsEmptiedAndMadeAgain) {
  const std::string name = "tsy-test-leftover-" + std::to_string(::getpid());
  if (const std::string refused = cgroup_refusal(std::nullopt, name); !refused.empty()) {
    GTEST_SKIP() << "this process may make no cgroup v2 below its own (" << refused << ")";
  }
  const fs::path folder = *cgroup::own_folder() / name;
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
  int moved[2];
  ASSERT_EQ(::pipe(moved), 0);
  const pid_t left = ::fork();
  if (left == 0) {
    const UniqueFd procs(::open((folder / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    const char ok = procs && ::write(procs.get(), "0", 1) == 1 ? 1 : 0;
    if (::write(moved[1], &ok, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(moved[1]);
  struct Reaped {  // also when a check ends the test early
    pid_t pid;
    ~Reaped() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
      ::rmdir(folder.c_str());
    }
    fs::path folder;
  } reaped{left, folder};
  char ok = 0;
  ASSERT_EQ(::read(moved[0], &ok, 1), 1);
  ::close(moved[0]);
  ASSERT_EQ(ok, 1) << "the process could not move into " << folder;

  auto made = cgroup::make(folder.parent_path(), name);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(*made, folder);
  int status = 0;
  ASSERT_TRUE(testing::wait_until([&] { return ::waitpid(left, &status, WNOHANG) == left; })) << "still running";
  reaped.pid = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(testing::read_file(folder / "cgroup.procs"), "");
}

// The switch above stands in for this: the kernel's own refusal, whose reason the note gives.
TEST_F(WithoutNamespace, TheKernelsRefusalIsSaidWithItsReason) {
  const pid_t probe = ::fork();
  if (probe == 0) ::_exit(refuse_namespaces() ? 0 : 1);
  int status = 0;
  if (probe < 0 || ::waitpid(probe, &status, 0) != probe || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    GTEST_SKIP() << "this process may not make a user namespace that refuses more of them";
  }
  const Case c{"the program ends", false, [](const fs::path&, pid_t, ParentAsUser& parent) { parent.kill(); }};
  Tree tree;
  start(tree, c, std::nullopt, Namespaces::Refused);
  if (HasFatalFailure()) return;
  const std::string refused = "no PID namespace (unshare(CLONE_NEWUSER | CLONE_NEWPID): No space left on device)";
  EXPECT_TRUE(tree.parent.hold_note.starts_with(refused + ": holding the runtime's processes in the cgroup ") ||
              tree.parent.hold_note.starts_with(refused + " and no cgroup ("))
      << tree.parent.hold_note;
  c.end(tree.pids.path(), tree.keeper, tree.parent);
  EXPECT_EQ(still_alive(tree.processes, 3s), std::vector<std::string>{});
}

TEST_F(WithoutNamespace, WithoutACgroupTheKeeperAloneHoldsTheTreeAndSaysWhatThatLeaves) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the tree as a user who may make no cgroup";
  struct Ending {
    Case c;
    std::vector<std::string> left_running;
  };
  const Ending endings[] = {
      {{"the program ends, and its end of the socket closes", false,
        [](const fs::path&, pid_t, ParentAsUser& parent) { parent.kill(); }},
       {}},
      // The runtime dies with its keeper (its parent-death signal); what it started does not.
      {{"the keeper is killed", false,
        [](const fs::path&, pid_t keeper, ParentAsUser&) { pidfd_signal(keeper, SIGKILL); }},
       {"child", "daemon"}},
  };
  for (const auto& [c, left_running] : endings) {
    SCOPED_TRACE(c.name);
    Tree tree;
    start(tree, c, kNobody);
    if (HasFatalFailure()) return;
    const std::string refused = cgroup_refusal(kNobody, "tsy-keeper-" + std::to_string(tree.keeper));
    ASSERT_FALSE(refused.empty()) << "the user nobody may make a cgroup here";
    EXPECT_EQ(tree.parent.hold_note, kNoNamespace + " and no cgroup (" + refused +
                                         "): holding the runtime's processes as their subreaper only, so a killed "
                                         "keeper leaves them running");

    c.end(tree.pids.path(), tree.keeper, tree.parent);
    EXPECT_EQ(still_alive(tree.processes, 3s), left_running);
    // Both still run, pinned: no other process can have their pids.
    for (size_t i = 1; i < tree.below.size() && !left_running.empty(); ++i) pidfd_signal(tree.below[i], SIGKILL);
    EXPECT_EQ(still_alive(tree.processes, 3s), std::vector<std::string>{});
    tree.parent.kill();
  }
}

}  // namespace
}  // namespace tsy::platform
