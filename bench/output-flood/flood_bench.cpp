// Spawns a runtime through the process spawner and drains its output events, as the
// backend's watcher does, while the runtime prints a flood. Used by bench/output-flood/run.
//
//   tsy_output_flood_bench <runtime dir> <script>
//
// The runtime is "tsy-runtime" from <runtime dir> (with "tsy-keeper" beside it), started
// with <script> as its one argument. Prints this process's resident set before the first
// output arrives ("idle") and its peak over the whole run, both in KiB, with the event
// count, the longest event and the time taken; exits 0 once the runtime has ended.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <variant>

#include "platform/process.h"

namespace {

// A line of /proc/self/status, in KiB.
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <runtime dir> <script>\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto spawned = tsy::platform::Command(argv[1], "tsy-runtime").args({argv[2]}).spawn();
  if (!spawned) {
    std::fprintf(stderr, "spawn failed: %s\n", spawned.error().c_str());
    return 1;
  }
  long idle = status_kib("VmRSS");
  size_t events = 0, longest = 0, bytes = 0;
  bool ended = false;
  std::string last;
  while (auto event = spawned->output.recv()) {
    ++events;
    if (auto* out = std::get_if<tsy::platform::Stdout>(&*event)) {
      longest = std::max(longest, out->bytes.size());
      bytes += out->bytes.size();
      last = out->bytes;
    } else if (auto* exit = std::get_if<tsy::platform::Terminated>(&*event)) {
      ended = exit->code == 0;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long peak = status_kib("VmHWM");
  std::printf("idle_rss_kib %ld\npeak_rss_kib %ld\ngrowth_kib %ld\nevents %zu\nlongest_event_bytes %zu\n"
              "delivered_bytes %zu\nseconds %.2f\nlast_line %s",
              idle, peak, peak - idle, events, longest, bytes, seconds, last.c_str());
  return ended ? 0 : 1;
}
