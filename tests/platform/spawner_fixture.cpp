/*
 * Runs a scripted runtime for the spawner tests and observes how it and its process tree end. A
 * test writes a script and spawns the runtime directly through Spawner::run, or through a separate
 * parent program with start_parent. It then drains the events with collect, or takes hold of the
 * processes with pin_tree while they run and later asks still_alive which of them outlasted the
 * bound.
 */
#include "spawner_fixture.h"

#include "platform_forms.h"
#include "util/path_text.h"

namespace tsy::platform {
namespace fs = std::filesystem;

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
      // Taken at the exit event, so a test can compare it with the final number of output events
      // and see whether any output came after the exit. With several exits the last one counts.
      got.out_before_exit = got.out_events.size();
    }
  }
  return got;
}

std::vector<std::string> still_alive(const std::vector<Pinned>& tree, std::chrono::milliseconds bound) {
  // One deadline covers the whole tree, so the total wait stays near the bound however many
  // processes there are.
  auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<std::string> alive;
  for (const auto& pinned : tree) {
    // Rounding up keeps a remainder of 0.3 ms as a 1 ms wait. Once the deadline has passed the
    // wait is 0, which still checks each remaining process once.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!pinned.process.ended_within(std::max(left, std::chrono::milliseconds(0)))) alive.push_back(pinned.name);
  }
  return alive;
}

std::vector<Pinned> pin_tree(int runtime, const fs::path& dir) {
  std::vector<Pinned> tree;
  for (const auto& [name, pid] : testing::tree_holders(runtime)) tree.push_back({name, testing::PinnedProcess(pid)});
  tree.push_back({"runtime", testing::PinnedProcess(runtime)});
  for (const char* name : {"child", "daemon"}) {
    const fs::path file = dir / (std::string(name) + ".pid");
    EXPECT_TRUE(testing::wait_for_file(file)) << name;
    // The leading "0" turns an empty file into pid 0 instead of an exception from stoi; "123"
    // becomes "0123", which is still 123 in base ten.
    tree.push_back({name, testing::PinnedProcess(std::stoi("0" + testing::read_file(file)))});
  }
  for (const auto& pinned : tree) EXPECT_TRUE(pinned.process) << pinned.name;
  return tree;
}

std::expected<Spawned, std::string> Spawner::run(const std::string& steps) {
  testing::write_file(script, steps);
  return Command(testing::stand_in_dir(), "tsy-runtime").args({path_argument(script)}).spawn();
}

SpawningParent start_parent(const fs::path& script, const fs::path& out) {
  auto program = testing::ChildProgram::start(path_from_text(TSY_SPAWNING_PARENT),
                                              {path_argument(testing::stand_in_dir()), path_argument(script)}, out);
  if (!program) throw std::runtime_error(program.error());
  SpawningParent parent{std::move(*program)};
  // The pid is printed as one line once the runtime runs; the parent never ends by itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string printed;
  // The newline shows that the pid was written whole; without it a half-written number could be
  // parsed. The 10 ms wait both paces the polling and ends the loop early if the parent exits.
  while ((printed = testing::read_file(out)).find('\n') == std::string::npos && !parent.program.wait(std::chrono::milliseconds(10))) {
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  // stoi stops at the first newline, so the hold note on the second line does not disturb it.
  if (printed.find('\n') != std::string::npos) parent.runtime = std::stoi(printed);
  return parent;
}

}  // namespace tsy::platform
