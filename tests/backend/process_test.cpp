// The process spawner with real child processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <thread>

#include "platform/process.h"
#include "test_helpers.h"

namespace tsy::platform {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct Collected {
  std::string out, err;
  std::vector<std::string> out_events;
  std::vector<Terminated> exits;
  size_t out_before_exit = 0;
};

// Receives until the stream ends.
Collected collect(OutputReceiver& output) {
  Collected got;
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
    for (int i = 0; i < 3000 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return read_file(path);
  }

  TempDir dir;
  fs::path script = dir / "script";
};

TEST(ExecutableFileName, AppendsExeOnWindowsOnly) {
  EXPECT_EQ(executable_file_name("tsy-runtime", false), "tsy-runtime");
  EXPECT_EQ(executable_file_name("tsy-runtime", true), "tsy-runtime.exe");
  EXPECT_EQ(executable_file_name("tsy-runtime.exe", true), "tsy-runtime.exe");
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
  EXPECT_EQ(got.out_events[0].size(), 3000001u);
  ASSERT_EQ(got.exits.size(), 1u);
  EXPECT_EQ(got.exits[0].code, 0);
}

TEST_F(Spawner, KillEndsTheProcessWithSignalNineAndCountsAfterTheEnd) {
  auto spawned = run("stdout started\nhang\n");
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  auto first = spawned->output.recv();
  ASSERT_TRUE(first && std::holds_alternative<Stdout>(*first));
  EXPECT_TRUE(spawned->child.kill());
  auto got = collect(spawned->output);
  ASSERT_EQ(got.exits.size(), 1u);
  EXPECT_EQ(got.exits[0].code, std::nullopt);
  EXPECT_EQ(got.exits[0].signal, SIGKILL);
  EXPECT_TRUE(spawned->child.kill()) << "a process that already ended counts as killed";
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

TEST_F(Spawner, ReleasingTheHandleClosesInputButLeavesTheProcess) {
  auto spawned = run("await-stdin-eof\nstdout input closed\nhang\n");
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  int pid = spawned->child.pid();
  { Child released = std::move(spawned->child); }
  auto event = spawned->output.recv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(std::get<Stdout>(*event).bytes, "input closed\n");
  EXPECT_EQ(::kill(pid, 0), 0) << "the process still runs";
  ::kill(pid, SIGKILL);
  EXPECT_EQ(collect(spawned->output).exits.at(0).signal, SIGKILL);
}

TEST_F(Spawner, FailuresCarryTheSystemMessage) {
  auto missing = Command(dir.path(), "tsy-runtime").spawn();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");

  write_file(dir / "tsy-runtime", "#!/bin/sh\n");
  fs::permissions(dir / "tsy-runtime", fs::perms(0644));
  auto not_executable = Command(dir.path(), "tsy-runtime").spawn();
  ASSERT_FALSE(not_executable.has_value());
  // Root may run any file with an execute bit, but none is set here.
  EXPECT_EQ(not_executable.error(), "Permission denied");
}

TEST_F(Spawner, ClosingTheReceiverEarlyLetsTheProcessFinish) {
  auto spawned = run("flood 100000\nrecord " + (dir / "done").string() + "\nhang\n");
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  { OutputReceiver dropped = std::move(spawned->output); }
  // The spawner keeps draining the pipes, so the runtime never blocks on a full pipe.
  EXPECT_FALSE(await_file(dir / "done").empty());
  EXPECT_TRUE(spawned->child.kill());
}

// Whether `pid`, a child of this process, ended by SIGKILL within a generous wait.
bool killed_by_sigkill(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    int status = 0;
    pid_t result = ::waitpid(pid, &status, WNOHANG);
    if (result == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (result < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(Spawner, TheChildDoesNotOutliveAKilledParent) {
  // Orphans are handed to this process, so it can see how the runtime ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  write_file(script, "hang\n");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::dup2(out[1], 1);
    ::execl(TSY_SPAWNING_PARENT, TSY_SPAWNING_PARENT, testing::stand_in_dir().c_str(), script.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  ASSERT_FALSE(line.empty()) << "the parent did not start the runtime";
  pid_t runtime = std::stoi(line);
  ASSERT_EQ(::kill(runtime, 0), 0);

  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  EXPECT_TRUE(killed_by_sigkill(parent));
  EXPECT_TRUE(killed_by_sigkill(runtime)) << "the runtime outlived its parent";
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace tsy::platform
