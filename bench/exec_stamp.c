/* Marks "exec <CLOCK_MONOTONIC ns>" in the file named by TSY_STARTUP_TIMELINE, then
 * replaces itself with the program: the zero of bench/startup's timelines.
 * Usage: exec_stamp PROGRAM [ARG...] */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* path = getenv("TSY_STARTUP_TIMELINE");
  int timeline = path ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
  if (timeline < 0) return 2;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[64];
  int length = snprintf(line, sizeof line, "exec %lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  if (write(timeline, line, (size_t)length) != length) return 2;
  close(timeline);
  execv(argv[1], argv + 1);
  perror("exec_stamp");
  return 127;
}
