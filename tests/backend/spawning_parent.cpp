// Spawns "tsy-runtime" from the folder given first with the script given second, prints the
// child's pid on a line of its own and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto spawned = tsy::platform::Command(argv[1], "tsy-runtime").args({argv[2]}).spawn();
  if (!spawned) {
    std::fprintf(stderr, "%s\n", spawned.error().c_str());
    return 1;
  }
  std::printf("%d\n", spawned->child.pid());
  std::fflush(stdout);
  for (;;) ::pause();
}
