// The process spawner with real child processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <functional>
#include <thread>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "test_helpers.h"

namespace tsy::platform {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using namespace std::chrono_literals;

struct Collected {
  std::string out, err;
  std::vector<std::string> out_events;
  std::vector<Terminated> exits;
  // The number of stdout events received when the exit arrived. It equals out_events.size() at the
  // end only if no stdout came after the exit.
  size_t out_before_exit = 0;
};

// Receives until the stream ends.
Collected collect(OutputReceiver& output) {
  Collected got;
  // An empty result from recv() means the stream has ended, not that nothing is there yet. A test
  // that collects must therefore first make the runtime end, or use a script that ends by itself.
  while (auto event = output.recv()) {
    if (auto* out = std::get_if<Stdout>(&*event)) {
      got.out += out->bytes;
      got.out_events.push_back(out->bytes);
    } else if (auto* err = std::get_if<Stderr>(&*event)) {
      got.err += err->bytes;
    } else if (auto* exit = std::get_if<Terminated>(&*event)) {
      got.exits.push_back(*exit);
      got.out_before_exit = got.out_events.size();
    }
  }
  return got;
}

class Spawner : public ::testing::Test {
 protected:
  std::expected<Spawned, std::string> run(const std::string& steps) {
    write_file(script, steps);
    return Command(testing::stand_in_dir(), "tsy-runtime").args({script.string()}).spawn();
  }

  // Waits (generously) for a file the stand-in writes.
  std::string await_file(const fs::path& path) {
    // At most 3000 waits of 20 ms, so about a minute. After that the file is read whether it
    // exists or not, and the caller's own checks have to notice.
    for (int i = 0; i < 3000 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return read_file(path);
  }

  TempDir dir;
  // Built from dir, so it must be declared after it: members are initialized in the order of their
  // declaration.
  fs::path script = dir / "script";
};

TEST(ExecutableFileName, AppendsExeOnWindowsOnly) {
  EXPECT_EQ(executable_file_name("tsy-runtime", false), "tsy-runtime");
  EXPECT_EQ(executable_file_name("tsy-runtime", true), "tsy-runtime.exe");
  EXPECT_EQ(executable_file_name("tsy-runtime.exe", true), "tsy-runtime.exe");
  // The check for an existing suffix is case-sensitive: ".EXE" does not count as ".exe", so a
  // second suffix is added.
  EXPECT_EQ(executable_file_name("tsy-runtime.EXE", true), "tsy-runtime.EXE.exe");
  EXPECT_EQ(Command("/opt/app", "tsy-runtime").program(), "/opt/app/tsy-runtime");
}

TEST_F(Spawner, DeliversLinesOfBothStreamsThenTheExitThenTheEnd) {
  auto spawned = run("stdout one\nstderr two\\r\nraw-stdout three\\nfour\\nfive\nexit 7\n");
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  auto got = collect(spawned->output);
  EXPECT_EQ(got.out_events, (std::vector<std::string>{"one\n", "three\n", "four\n", "five"}));
  EXPECT_EQ(got.err, "two\r\n");
  ASSERT_EQ(got.exits.size(), 1u);
  EXPECT_EQ(got.exits[0].code, 7);
  EXPECT_EQ(got.exits[0].signal, std::nullopt);
  EXPECT_EQ(got.out_before_exit, got.out_events.size()) << "all output comes before the exit";
}

TEST_F(Spawner, AFloodArrivesWholeBeforeTheExit) {
  auto spawned = run("flood 20000\nlong 3000000\nexit 0\n");
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  auto got = collect(spawned->output);
  EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 20000);
  EXPECT_TRUE(got.err.ends_with("flood line 20000\n"));
  ASSERT_EQ(got.out_events.size(), 1u) << "a long line is one event";
  // The first 8192 bytes are kept and the rest only counted: 3000000 - 8192 = 2991808. The line
  // feed is kept after the note and is not part of the count.
  EXPECT_EQ(got.out_events[0], std::string(8192, 'x') + " [… 2991808 bytes cut]\n");
  ASSERT_EQ(got.exits.size(), 1u);
  EXPECT_EQ(got.exits[0].code, 0);
}

TEST_F(Spawner, KillEndsTheProcessWithSignalNineAndCountsAfterTheEnd) {
  auto spawned = run("stdout started\nhang\n");
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  // Waiting for the first line makes sure the runtime is carrying out its script before it is
  // killed. Otherwise the kill could come before the program had written anything.
  auto first = spawned->output.recv();
  ASSERT_TRUE(first && std::holds_alternative<Stdout>(*first));
  EXPECT_TRUE(spawned->child.kill());
  auto got = collect(spawned->output);
  ASSERT_EQ(got.exits.size(), 1u);
  EXPECT_EQ(got.exits[0].code, std::nullopt);
  EXPECT_EQ(got.exits[0].signal, SIGKILL);
  EXPECT_TRUE(spawned->child.kill()) << "a process that already ended counts as killed";
  EXPECT_TRUE(spawned->child.terminate(0ms)) << "a tree that already ended counts as gone";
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
  // An equal pid and sid show that the runtime leads a session of its own. The list of descriptors
  // holds just the three standard ones, so the stray one did not get through, and "arg " with
  // nothing after it shows that an empty argument is passed on and not dropped.
  EXPECT_EQ(record, "pid " + std::to_string(pid) + "\nsid " + std::to_string(pid) + "\nfds 0 1 2\narg " +
                        script.string() + "\narg --flag\narg two words\narg \nenv TSY_HOME=/home/ü ser\n" +
                        "env TSY_TELEMETRY_DISABLED=1\n");
  EXPECT_TRUE(spawned->child.kill());
  collect(spawned->output);
}

TEST_F(Spawner, ReleasingTheHandleClosesInputButLeavesTheProcess) {
  auto spawned = run("await-stdin-eof\nstdout input closed\nhang\n");
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  // Taken before the move, because the handle is gone after the next block while the test still
  // has to reach the process.
  int pid = spawned->child.pid();
  { Child released = std::move(spawned->child); }
  auto event = spawned->output.recv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(std::get<Stdout>(*event).bytes, "input closed\n");
  // Signal 0 delivers nothing and only checks that the process exists. The process has to be
  // killed by pid afterwards, since no handle is left to do it and the script hangs.
  EXPECT_EQ(::kill(pid, 0), 0) << "the process still runs";
  ::kill(pid, SIGKILL);
  EXPECT_EQ(collect(spawned->output).exits.at(0).signal, SIGKILL);
}

TEST_F(Spawner, FailuresCarryTheSystemMessage) {
  // With the keeper in place, the runtime is the only file missing, so the bare message can only
  // be about the runtime. The next case turns this round: the runtime exists, the keeper does not,
  // and the message starts with the keeper's path.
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
  // Put back for the last case, so that the missing execute bit is the only thing left that can
  // fail.
  fs::create_symlink(testing::stand_in_dir() / "tsy-keeper", dir / "tsy-keeper");

  write_file(dir / "tsy-runtime", "#!/bin/sh\n");
  fs::permissions(dir / "tsy-runtime", fs::perms(0644));
  auto not_executable = Command(dir.path(), "tsy-runtime").spawn();
  ASSERT_FALSE(not_executable.has_value());
  // Root may run any file with an execute bit, but none is set here.
  EXPECT_EQ(not_executable.error(), "Permission denied");
}

TEST_F(Spawner, ClosingTheReceiverEarlyLetsTheProcessFinish) {
  // The record step comes after the flood, so the file "done" appears only if the runtime got
  // through all its output with nobody receiving it.
  auto spawned = run("flood 100000\nrecord " + (dir / "done").string() + "\nhang\n");
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  { OutputReceiver dropped = std::move(spawned->output); }
  // The spawner keeps draining the pipes, so the runtime never blocks on a full pipe.
  EXPECT_FALSE(await_file(dir / "done").empty());
  EXPECT_TRUE(spawned->child.kill());
}

TEST_F(Spawner, KeepsTheStartOfAnOverlongLineAndCountsTheRest) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> lines;
  };
  const std::string cap(8192, 'x');
  // The cut count is the line's length without its line feed, less what was kept: 67108864 - 8192
  // = 67100672, and 8193 - 8192 = 1. In the character case 8191 bytes are kept, because the two
  // bytes of the next character would straddle the limit; those two and the four of "tail" make 6.
  // The last piece has no line feed, so none follows its note.
  const Case cases[] = {
      {"64 MiB without a line feed, then the announce line",
       "raw-flood 67108864\nraw-stdout \\ntsy web: http://127.0.0.1:1/\\n\n",
       {cap + " [… 67100672 bytes cut]\n", "tsy web: http://127.0.0.1:1/\n"}},
      {"exactly the limit", "long 8192\nstdout next\n", {cap + "\n", "next\n"}},
      {"one byte over", "long 8193\n", {cap + " [… 1 bytes cut]\n"}},
      {"a character across the limit goes whole", "raw-flood 8191\nraw-stdout \\xC3\\xA9tail\\n\n",
       {std::string(8191, 'x') + " [… 6 bytes cut]\n"}},
      {"the last piece of the stream", "raw-flood 10000\n", {cap + " [… 1808 bytes cut]"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto spawned = run(test.script);
    ASSERT_TRUE(spawned.has_value()) << spawned.error();
    auto got = collect(spawned->output);
    EXPECT_EQ(got.out_events, test.lines);
    ASSERT_EQ(got.exits.size(), 1u);
    EXPECT_EQ(got.exits[0].code, 0);
  }
}

// A process pinned by a pidfd while it is known to be alive: no later reuse of its pid can
// stand in for it.
struct Pinned {
  std::string name;
  UniqueFd pidfd;
};

// The caller must know that the process is alive at this moment, and must check the descriptor:
// pidfd_open gives -1 for a pid that no longer exists.
Pinned pin(std::string name, pid_t pid) {
  return {std::move(name), UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))};
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  char state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// The names of the processes still alive after a generous wait for all of them to end.
std::vector<std::string> still_alive(const std::vector<Pinned>& tree, std::chrono::milliseconds bound) {
  // One deadline for the whole list, not one per process: with a bound of 3 s, if the first
  // process takes 2 s to end, the others have 1 s left. A bound of 0 ms waits for nothing and just
  // tells who is alive now.
  auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<std::string> alive;
  for (const auto& process : tree) {
    // Rounded up, so that a remainder of 0.4 ms becomes a wait of 1 ms and not a poll that returns
    // at once.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A pidfd becomes readable when its process ends, so a poll that does not return 1 within the
    // time left means the process still runs.
    pollfd ended{process.pidfd.get(), POLLIN, 0};
    if (::poll(&ended, 1, static_cast<int>(std::max<long>(left.count(), 0))) != 1) alive.push_back(process.name);
  }
  return alive;
}

// Pins the keeper, the runtime and the two processes a "spawn-tree" runtime started.
std::vector<Pinned> pin_tree(pid_t runtime, const fs::path& dir, const std::function<std::string(const fs::path&)>& await) {
  std::vector<Pinned> tree;
  tree.push_back(pin("keeper", parent_of(runtime)));
  tree.push_back(pin("runtime", runtime));
  // The runtime writes these pid files itself, so waiting for them also waits until both processes
  // have been started. The keeper stays first in the list, which expect_nothing_survives relies on
  // when it takes tree[0].
  for (const char* name : {"child", "daemon"}) tree.push_back(pin(name, std::stoi(await(dir / (std::string(name) + ".pid")))));
  for (const auto& process : tree) EXPECT_TRUE(process.pidfd) << process.name;
  return tree;
}

TEST_F(Spawner, EndingTheTreeEndsEveryProcessOfIt) {
  struct Case {
    const char* name;
    std::function<bool(Child&)> end;
    int signal;
  };
  const Case cases[] = {
      {"terminate", [](Child& child) { return child.terminate(2s); }, SIGTERM},
      {"kill", [](Child& child) { return child.kill(); }, SIGKILL},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh folder for each case: with a shared one, the wait for the pid files would find those
    // of the case before and pin processes that have already ended.
    TempDir pids;
    auto spawned = run("spawn-tree " + pids.path().string() + "\nhang\n");
    ASSERT_TRUE(spawned.has_value()) << spawned.error();
    auto tree = pin_tree(spawned->child.pid(), pids.path(), [&](const fs::path& path) { return await_file(path); });
    // Without this check the test could pass for a tree that had died by itself before anything
    // was done to end it.
    ASSERT_EQ(still_alive(tree, 0ms).size(), tree.size());

    EXPECT_TRUE(test.end(spawned->child));
    EXPECT_EQ(still_alive(tree, 3s), std::vector<std::string>{});
    auto got = collect(spawned->output);
    ASSERT_EQ(got.exits.size(), 1u);
    EXPECT_EQ(got.exits[0].signal, test.signal);
  }
}

TEST_F(Spawner, WhatTheRuntimeLeftBehindEndsWithIt) {
  // The runtime exits by itself once its input closes, with a code of its own. The 3 found at the
  // end shows that the runtime's exit is reported, and not the end of the processes it left
  // behind.
  auto spawned = run("spawn-tree " + dir.path().string() + "\nawait-stdin-eof\nexit 3\n");
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  auto tree = pin_tree(spawned->child.pid(), dir.path(), [&](const fs::path& path) { return await_file(path); });
  ASSERT_EQ(still_alive(tree, 0ms).size(), tree.size());

  // Releasing the handle closes standard input, on which the runtime exits by itself.
  { Child released = std::move(spawned->child); }
  EXPECT_EQ(still_alive(tree, 3s), std::vector<std::string>{});
  // Only once the detached child is gone does its copy of the output pipe close.
  auto got = collect(spawned->output);
  ASSERT_EQ(got.exits.size(), 1u);
  EXPECT_EQ(got.exits[0].code, 3);
}

// The program that spawns the runtime, as a process of its own: TSY_SPAWNING_PARENT run with
// `script`, as the user `uid` when given.
struct SpawningParent {
  pid_t pid = -1;
  pid_t runtime = -1;  // -1 when it did not start one

  // The program ends, killed.
  void kill() {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
};

// Forks a child whose standard output is a pipe, runs the spawning program in it and reads the
// runtime's pid from the first line. The caller has to end the program with kill(), which also
// reaps it.
SpawningParent start_parent(const fs::path& script, std::optional<uid_t> uid = std::nullopt) {
  int out[2];
  if (::pipe(out) != 0) return {};
  SpawningParent parent;
  parent.pid = ::fork();
  if (parent.pid == 0) {
    ::dup2(out[1], 1);
    // The order matters: groups and group id can be changed only while the process still has its
    // privileges, so setuid comes last. A failure ends the child before it can run the program as
    // the wrong user.
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(126);
    ::execl(TSY_SPAWNING_PARENT, TSY_SPAWNING_PARENT, testing::stand_in_dir().c_str(), script.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // The loop ends at the line feed or when the pipe closes. The latter needs this process to have
  // closed its own writing end above; otherwise a child that fails without a word would leave the
  // read waiting forever. An empty line leaves runtime at -1.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (!line.empty()) parent.runtime = std::stoi(line);
  return parent;
}

TEST_F(Spawner, TheTreeDoesNotOutliveAKilledParent) {
  write_file(script, "spawn-tree " + dir.path().string() + "\nhang\n");
  SpawningParent parent = start_parent(script);
  ASSERT_GT(parent.pid, 0);
  ASSERT_GT(parent.runtime, 0) << "the parent did not start the runtime";
  auto tree = pin_tree(parent.runtime, dir.path(), [&](const fs::path& path) { return await_file(path); });
  // All four must be alive before the parent is killed, or their absence afterwards would prove
  // nothing.
  ASSERT_EQ(still_alive(tree, 0ms).size(), tree.size());

  parent.kill();
  EXPECT_EQ(still_alive(tree, 3s), std::vector<std::string>{});
}

// Whether a process of `uid` (of this process when not given) may have a PID namespace of its
// own, directly or through a user namespace: asked of a child that tries and ends.
bool pid_namespace_allowed(std::optional<uid_t> uid) {
  // Tried in a child because both the change of user and the new namespace would otherwise stick
  // to the test process. A failed fork, a failed change of user (exit code 2) and a refused
  // namespace (exit code 1) all count as not allowed.
  const pid_t probe = ::fork();
  if (probe == 0) {
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(2);
    ::_exit(::unshare(CLONE_NEWPID) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0 ? 0 : 1);
  }
  int status = 0;
  return probe > 0 && ::waitpid(probe, &status, 0) == probe && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The link's text identifies the namespace, so two processes share one exactly when their texts
// are equal. A link that cannot be read gives an empty string instead of an exception.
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
      // Returns from this function only, so the calling tests must have nothing after the call
      // that relies on the checks below.
      GTEST_SKIP() << "this machine gives the user no PID namespace (unprivileged user namespaces are off or "
                      "confined): a keeper killed outright leaves the runtime's descendants running here";
    }
    struct Case {
      const char* name;
      bool runtime_kills;  // the runtime kills its keeper once DIR/go exists
      std::function<void(const fs::path& dir, const Pinned& init, const Pinned& holder)> kill;
    };
    // Each case kills one process in a different way: the runtime does it from inside the tree
    // when the file "go" appears, or the test signals the runtime's parent or that parent's own
    // parent.
    const Case cases[] = {
        {"the runtime kills its keeper", true,
         [](const fs::path& dir, const Pinned&, const Pinned&) { write_file(dir / "go", ""); }},
        {"the keeper is killed (as the out-of-memory killer does)", false,
         [](const fs::path&, const Pinned& init, const Pinned&) { pidfd_signal(init, SIGKILL); }},
        {"the process the program started is killed", false,
         [](const fs::path&, const Pinned&, const Pinned& holder) { pidfd_signal(holder, SIGKILL); }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      TempDir pids;
      fs::permissions(pids.path(), fs::perms::all);  // for a runtime of another user
      const fs::path steps = pids / "script";
      const std::string kill_keeper = "await-file " + (pids / "go").string() + "\nkill-keeper\n";
      // The await-file step holds the runtime back until the test has pinned the whole tree.
      // Without it the keeper could die before its pid had been looked up.
      write_file(steps, "spawn-tree " + pids.path().string() + "\n" + (c.runtime_kills ? kill_keeper : "") + "hang\n");
      fs::permissions(steps, fs::perms::all);
      SpawningParent parent = start_parent(steps, uid);
      ASSERT_GT(parent.runtime, 0) << "the parent did not start the runtime";
      auto tree = pin_tree(parent.runtime, pids.path(), [&](const fs::path& path) { return await_file(path); });
      // The same process that pin_tree pinned as "keeper". Both parents have to be looked up
      // before anything is killed, since an orphan is given another parent.
      const pid_t init = parent_of(parent.runtime);
      const pid_t holder = parent_of(init);
      tree.push_back(pin("holder", holder));
      ASSERT_TRUE(tree.back().pidfd);
      // Between the spawning program and the keeper there must be one more process. If the
      // keeper's parent were the program itself, no namespace would hold the tree and the case
      // would test something else.
      ASSERT_NE(holder, parent.pid) << "the keeper holds the tree without a namespace";
      EXPECT_NE(pid_namespace_of(parent.runtime), pid_namespace_of(::getpid()));
      ASSERT_EQ(still_alive(tree, 0ms).size(), tree.size());

      // tree[0] is the keeper and the last entry is the holder added above, in the order the cases
      // expect.
      c.kill(pids.path(), tree[0], tree.back());
      parent.kill();
      EXPECT_EQ(still_alive(tree, 3s), std::vector<std::string>{});
    }
  }

  // The signal goes through the pidfd and not the pid, so it cannot hit another process that has
  // been given the same number.
  static void pidfd_signal(const Pinned& process, int signal) {
    ASSERT_EQ(::syscall(SYS_pidfd_send_signal, process.pidfd.get(), signal, nullptr, 0), 0) << process.name;
  }
};

TEST_F(KilledKeeper, TakesTheTreeWithIt) { expect_nothing_survives(std::nullopt); }

TEST_F(KilledKeeper, TakesTheTreeOfAnUnprivilegedUserWithIt) {
  // Changing to another user needs root. Without this check the probe would fail to change user
  // and the skip message would wrongly blame the namespaces.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the tree as another, unprivileged user";
  expect_nothing_survives(65534);  // nobody
}

TEST_F(Spawner, TerminateGivesTheRuntimeTimeToSave) {
  // "ready" is printed after trap-term, so once it arrives the handler is in place. A stop request
  // sent earlier could end the runtime before it is able to save.
  auto spawned = run("trap-term " + (dir / "saved").string() + "\nstdout ready\nhang\n");
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  auto ready = spawned->output.recv();
  ASSERT_TRUE(ready && std::holds_alternative<Stdout>(*ready));
  EXPECT_TRUE(spawned->child.terminate(2s));
  // Read without waiting: terminate() returned true, so the runtime has ended and the file must
  // already be there. The exit code 0 below, in place of a signal, shows that the runtime ended on
  // its own terms within the grace.
  EXPECT_EQ(read_file(dir / "saved"), "saved\n");
  auto got = collect(spawned->output);
  ASSERT_EQ(got.exits.size(), 1u);
  EXPECT_EQ(got.exits[0].code, 0);
}

TEST_F(Spawner, TerminateKillsARuntimeThatIgnoresSigtermAfterTheGrace) {
  // As with the trap, "ready" tells that SIGTERM is already ignored. The end by SIGKILL then shows
  // that the request was tried, had no effect and was followed by force once the 300 ms had
  // passed.
  auto spawned = run("ignore-term\nstdout ready\nhang\n");
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  auto ready = spawned->output.recv();
  ASSERT_TRUE(ready && std::holds_alternative<Stdout>(*ready));
  // True only when the tree is gone within the grace and one second.
  EXPECT_TRUE(spawned->child.terminate(300ms));
  auto got = collect(spawned->output);
  ASSERT_EQ(got.exits.size(), 1u);
  EXPECT_EQ(got.exits[0].signal, SIGKILL);
}

}  // namespace
}  // namespace tsy::platform
