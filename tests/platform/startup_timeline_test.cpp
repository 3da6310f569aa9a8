// The start-up timeline that bench/startup reads. The variable is read once per process;
// CTest runs each test in a process of its own.
#include "platform/startup_timeline.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace tsy::platform {
namespace {

// Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2'000'000'005. The marks
// are bounded by two of these readings, so both sides must use the same clock.
std::uint64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

TEST(StartupTimeline, MarksFromSeveralThreadsAreWholeLinesInTheirOrder) {
  testing::TempDir dir;
  const auto file = dir / "timeline";
  // The variable has to be set before the first call into the timeline.
  ASSERT_EQ(::setenv("TSY_STARTUP_TIMELINE", file.c_str(), 1), 0);
  const std::uint64_t before = monotonic_ns();
  ASSERT_TRUE(startup_timeline_enabled());

  constexpr int kThreads = 4, kMarks = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread marks a name of its own, so its order can be checked in the file although the
      // threads' lines are mixed.
      for (int i = 0; i < kMarks; ++i) mark_startup("point-" + std::to_string(t));
    });
  }
  for (auto& thread : threads) thread.join();
  const std::uint64_t after = monotonic_ns();

  std::istringstream lines(testing::read_file(file));
  std::map<std::string, std::vector<std::uint64_t>> marks;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string point, ns, rest;
    ASSERT_TRUE(fields >> point >> ns) << line;
    // A third field would mean that two threads' lines had run together.
    ASSERT_FALSE(fields >> rest) << line;
    // Checked before stoull, which would accept a sign or ignore trailing text.
    ASSERT_EQ(ns.find_first_not_of("0123456789"), std::string::npos) << line;
    marks[point].push_back(std::stoull(ns));
  }
  // Four names with 200 times each account for 800 lines, so a lost or damaged mark shows up in
  // one of these counts.
  ASSERT_EQ(marks.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [point, times] : marks) {
    ASSERT_EQ(times.size(), static_cast<std::size_t>(kMarks)) << point;
    // Equal neighbouring times pass, since two marks may fall on the same clock reading.
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << point;
    EXPECT_GE(times.front(), before) << point;
    EXPECT_LE(times.back(), after) << point;
  }
}

TEST(StartupTimeline, WithoutTheVariableNothingIsWritten) {
  ASSERT_EQ(::unsetenv("TSY_STARTUP_TIMELINE"), 0);
  EXPECT_FALSE(startup_timeline_enabled());
  mark_startup("main");  // must neither fail nor write anywhere
  // Asked again because the mark in between must not switch the timeline on.
  EXPECT_FALSE(startup_timeline_enabled());
}

}  // namespace
}  // namespace tsy::platform
