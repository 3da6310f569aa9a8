// Spawns "tsy-runtime" from the folder given first with the script given second, prints the
// child's pid on a line of its own and how its tree is held (Spawned::hold_note) on the next,
// and waits to be killed.
#include <cstdio>

#include "child_program.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "util/path_text.h"

int main(int argc, char** argv) {
  const auto args = tsy::platform::program_arguments(argc, argv);
  if (args.size() != 2) return 2;
  auto spawned = tsy::platform::Command(tsy::path_from_text(args[0]), "tsy-runtime").args({args[1]}).spawn();
  if (!spawned) {
    std::fprintf(stderr, "%s\n", spawned.error().c_str());
    return 1;
  }
  std::printf("%d\n%s\n", spawned->child.pid(), spawned->hold_note.c_str());
  std::fflush(stdout);
  tsy::testing::wait_to_be_killed();
}
