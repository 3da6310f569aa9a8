// The spawner tests' fixture: the stand-in runtime run with a script, its events collected,
// and its process tree pinned, so that a test can wait for every process of it to end.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "child_program.h"
#include "platform/process.h"
#include "test_helpers.h"

namespace tsy::platform {

struct Collected {
  std::string out, err;
  std::vector<std::string> out_events;
  std::vector<Terminated> exits;
  size_t out_before_exit = 0;
};

// Receives until the stream ends.
Collected collect(OutputReceiver& output);

inline bool operator==(const Terminated& a, const Terminated& b) { return a.code == b.code && a.signal == b.signal; }
inline std::ostream& operator<<(std::ostream& out, const Terminated& exit) {
  return out << testing::Exit{.code = exit.code, .signal = exit.signal};
}

struct Pinned {
  std::string name;
  testing::PinnedProcess process;
};

// The names of the processes still alive after a generous wait for all of them to end.
std::vector<std::string> still_alive(const std::vector<Pinned>& tree, std::chrono::milliseconds bound);

// Pins the runtime, what holds its tree and the two processes a "spawn-tree DIR" runtime
// started.
std::vector<Pinned> pin_tree(int runtime, const std::filesystem::path& dir);

class Spawner : public ::testing::Test {
 protected:
  std::expected<Spawned, std::string> run(const std::string& steps);

  testing::TempDir dir;
  std::filesystem::path script = dir / "script";
};

// The program that spawns the runtime (TSY_SPAWNING_PARENT) run with `script`, and the
// runtime's pid it printed; -1 when it printed none.
struct SpawningParent {
  testing::ChildProgram program;
  int runtime = -1;
};
SpawningParent start_parent(const std::filesystem::path& script, const std::filesystem::path& out);

}  // namespace tsy::platform
