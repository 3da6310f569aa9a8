// The process spawner with real child processes: what every platform does alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform_forms.h"
#include "spawner_fixture.h"
#include "util/path_text.h"

namespace tsy::platform {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using namespace std::chrono_literals;

// The suffix is added only when the second argument says Windows, and a name that already ends in
// ".exe" is not given a second one.
TEST(ExecutableFileName, AppendsExeOnWindowsOnly) {
  EXPECT_EQ(executable_file_name("tsy-runtime", false), "tsy-runtime");
  EXPECT_EQ(executable_file_name("tsy-runtime", true), "tsy-runtime.exe");
  EXPECT_EQ(executable_file_name("tsy-runtime.exe", true), "tsy-runtime.exe");
  // The check for an existing suffix is case-sensitive: ".EXE" does not count as one, so the name
  // becomes "tsy-runtime.EXE.exe".
  EXPECT_EQ(executable_file_name("tsy-runtime.EXE", true), "tsy-runtime.EXE.exe");
}

// One raw write of "three\nfour\nfive" must come out as three events, because output is split at
// line feeds and not by write. "five" has no line feed and is delivered as it stands when the
// stream ends. The carriage return in "two\r\n" is kept.
TEST_F(Spawner, DeliversLinesOfBothStreamsThenTheExitThenTheEnd) {
  auto spawned = run("stdout one\nstderr two\\r\nraw-stdout three\\nfour\\nfive\nexit 7\n");
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  auto got = collect(spawned->output);
  EXPECT_EQ(got.out_events, (std::vector<std::string>{"one\n", "three\n", "four\n", "five"}));
  EXPECT_EQ(got.err, "two\r\n");
  ASSERT_EQ(got.exits.size(), 1u);
  EXPECT_EQ(got.exits[0].code, 7);
  EXPECT_EQ(got.exits[0].signal, std::nullopt);
  // out_before_exit holds how many stdout events had come when the exit arrived; a smaller number
  // than the total would mean that output trailed the exit.
  EXPECT_EQ(got.out_before_exit, got.out_events.size()) << "all output comes before the exit";
}

// Loads both streams in turn, 20000 short lines on stderr and then one line of 3000000 bytes on
// stdout, so that lost or late output would show in the counts.
TEST_F(Spawner, AFloodArrivesWholeBeforeTheExit) {
  auto spawned = run("flood 20000\nlong 3000000\nexit 0\n");
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  auto got = collect(spawned->output);
  EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 20000);
  EXPECT_TRUE(got.err.ends_with("flood line 20000\n"));
  ASSERT_EQ(got.out_events.size(), 1u) << "a long line is one event";
  // The first 8192 bytes are kept and the rest is counted: 3000000 - 8192 = 2991808. The line feed
  // is not part of that count and still closes the event.
  EXPECT_EQ(got.out_events[0], std::string(8192, 'x') + " [… 2991808 bytes cut]\n");
  ASSERT_EQ(got.exits.size(), 1u);
  EXPECT_EQ(got.exits[0].code, 0);
}

TEST_F(Spawner, KillEndsTheProcessAndCountsAfterTheEnd) {
  auto spawned = run("stdout started\nhang\n");
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  // Waiting for the first line makes sure the script is running, so the kill below ends a live
  // process and not one still starting.
  auto first = spawned->output.recv();
  ASSERT_TRUE(first && std::holds_alternative<Stdout>(*first));
  EXPECT_TRUE(spawned->child.kill());
  auto got = collect(spawned->output);
  ASSERT_EQ(got.exits.size(), 1u);
  EXPECT_EQ(got.exits[0], testing::killed_exit());
  EXPECT_TRUE(spawned->child.kill()) << "a process that already ended counts as killed";
  EXPECT_TRUE(spawned->child.terminate(0ms)) << "a tree that already ended counts as gone";
}

TEST_F(Spawner, ReleasingTheHandleClosesInputButLeavesTheProcess) {
  auto spawned = run("await-stdin-eof\nstdout input closed\nhang\n");
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  // The pid has to be read and the process pinned before the handle is moved away, since both are
  // needed after the handle is gone.
  const int pid = spawned->child.pid();
  const testing::PinnedProcess process(pid);
  { Child released = std::move(spawned->child); }
  // The script prints this line only after its standard input has ended, so receiving it proves
  // that releasing the handle closed the input.
  auto event = spawned->output.recv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(std::get<Stdout>(*event).bytes, "input closed\n");
  EXPECT_FALSE(process.ended_within(0ms)) << "the process still runs";
  // With the handle released, the process can no longer be ended through Child, so the test kills
  // it by pid; otherwise it would hang and collect would wait for an end that does not come.
  testing::kill_process(pid);
  EXPECT_EQ(collect(spawned->output).exits.at(0), testing::killed_exit());
}

TEST_F(Spawner, ClosingTheReceiverEarlyLetsTheProcessFinish) {
  // The script's steps run in order, so the file "done" appears only after all 100000 lines have
  // been written with nobody receiving them.
  auto spawned = run("flood 100000\nrecord " + path_text(dir / "done") + "\nhang\n");
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  { OutputReceiver dropped = std::move(spawned->output); }
  // The spawner keeps draining the pipes, so the runtime never blocks on a full pipe.
  EXPECT_TRUE(testing::wait_for_file(dir / "done"));
  EXPECT_TRUE(spawned->child.kill());
}

TEST_F(Spawner, KeepsTheStartOfAnOverlongLineAndCountsTheRest) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> lines;
  };
  const std::string cap(8192, 'x');
  // The expected counts are the line's length less the 8192 bytes kept: 67108864 - 8192 =
  // 67100672, and 10000 - 8192 = 1808. In the character case 8191 bytes are followed by a two-byte
  // character that would straddle the limit, so it is cut whole: 2 bytes plus the 4 of "tail" give
  // 6. The last case has no line feed in its input, so its event has none either.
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

// Both ways of ending must take down the child and the daemon as well as the runtime; they differ
// in the exit reported, stopped for terminate and killed for kill.
TEST_F(Spawner, EndingTheTreeEndsEveryProcessOfIt) {
  struct Case {
    const char* name;
    std::function<bool(Child&)> end;
    Terminated exit;
  };
  const Case cases[] = {
      {"terminate", [](Child& child) { return child.terminate(2s); }, testing::stopped_exit()},
      {"kill", [](Child& child) { return child.kill(); }, testing::killed_exit()},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A folder for each case keeps the pid files of the first tree from being taken for those of
    // the second.
    TempDir pids;
    auto spawned = run("spawn-tree " + path_text(pids.path()) + "\nhang\n");
    ASSERT_TRUE(spawned.has_value()) << spawned.error();
    auto tree = pin_tree(spawned->child.pid(), pids.path());
    // Checked before the end is requested, so that the empty list expected afterwards means the
    // processes ended, not that they never ran.
    ASSERT_EQ(still_alive(tree, 0ms).size(), tree.size());

    EXPECT_TRUE(test.end(spawned->child));
    EXPECT_EQ(still_alive(tree, 3s), std::vector<std::string>{});
    auto got = collect(spawned->output);
    ASSERT_EQ(got.exits.size(), 1u);
    EXPECT_EQ(got.exits[0], test.exit);
  }
}

// Nobody kills anything here: the runtime exits by itself while its child and daemon still run,
// and they must be ended without a call to kill or terminate. The runtime's own code 3 is still
// what gets reported.
TEST_F(Spawner, WhatTheRuntimeLeftBehindEndsWithIt) {
  auto spawned = run("spawn-tree " + path_text(dir.path()) + "\nawait-stdin-eof\nexit 3\n");
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  auto tree = pin_tree(spawned->child.pid(), dir.path());
  ASSERT_EQ(still_alive(tree, 0ms).size(), tree.size());

  // Releasing the handle closes standard input, on which the runtime exits by itself.
  { Child released = std::move(spawned->child); }
  EXPECT_EQ(still_alive(tree, 3s), std::vector<std::string>{});
  // Only once the detached child is gone does its copy of the output pipe close.
  auto got = collect(spawned->output);
  ASSERT_EQ(got.exits.size(), 1u);
  EXPECT_EQ(got.exits[0].code, 3);
}

// Killed outright (Linux: SIGKILL; Windows: TerminateProcess), the program that spawned the
// runtime takes the whole tree with it.
TEST_F(Spawner, TheTreeDoesNotOutliveAKilledParent) {
  write_file(script, "spawn-tree " + path_text(dir.path()) + "\nhang\n");
  SpawningParent parent = start_parent(script, dir / "parent-out");
  ASSERT_GT(parent.runtime, 0) << "the parent did not start the runtime";
  auto tree = pin_tree(parent.runtime, dir.path());
  ASSERT_EQ(still_alive(tree, 0ms).size(), tree.size());

  // Only the spawning program is killed, and no request reaches the tree, so its end has to follow
  // from the program's death alone.
  parent.program.kill();
  EXPECT_EQ(still_alive(tree, 3s), std::vector<std::string>{});
}

// Where the stop request cannot be delivered (Wine has no CTRL_BREAK for another process),
// the grace is skipped: the tree is ended at once, and the runtime has no chance to save.
TEST_F(Spawner, TerminateGivesTheRuntimeTimeToSave) {
  auto spawned = run("trap-term " + path_text(dir / "saved") + "\nstdout ready\nhang\n");
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  // The script says "ready" after its trap-term step; a stop request sent earlier could end the
  // runtime before it is set to save.
  auto ready = spawned->output.recv();
  ASSERT_TRUE(ready && std::holds_alternative<Stdout>(*ready));
  EXPECT_TRUE(spawned->child.terminate(2s));
  auto got = collect(spawned->output);
  ASSERT_EQ(got.exits.size(), 1u);
  if (testing::stop_request_delivered()) {
    EXPECT_EQ(read_file(dir / "saved"), "saved\n");
    // A runtime that saved exits with code 0 of its own accord, which tells this ending apart from
    // a kill after the grace.
    EXPECT_EQ(got.exits[0].code, 0);
  } else {
    EXPECT_FALSE(fs::exists(dir / "saved"));
    EXPECT_EQ(got.exits[0], testing::killed_exit());
  }
}

// The script ignores the stop request and hangs, so the 300 ms grace runs out and the exit is that
// of a killed process. terminate still returns true, since its result tells whether the tree is
// gone, not whether it went willingly.
TEST_F(Spawner, TerminateKillsARuntimeThatIgnoresTheStopRequestAfterTheGrace) {
  auto spawned = run("ignore-term\nstdout ready\nhang\n");
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  auto ready = spawned->output.recv();
  ASSERT_TRUE(ready && std::holds_alternative<Stdout>(*ready));
  // True only when the tree is gone within the grace and one second.
  EXPECT_TRUE(spawned->child.terminate(300ms));
  auto got = collect(spawned->output);
  ASSERT_EQ(got.exits.size(), 1u);
  EXPECT_EQ(got.exits[0], testing::killed_exit());
}

}  // namespace
}  // namespace tsy::platform
