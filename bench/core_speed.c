/* The time one fixed loop takes on the core this runs on (bench/startup pins it to each core
 * in turn). On a virtual machine the cores need not be equally fast, and a start-up's
 * figures then depend on where the scheduler puts each process: the readings say so. */
#include <stdio.h>
#include <time.h>

int main(void) {
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  volatile unsigned long sum = 0;
  for (unsigned long i = 0; i < 200000000UL; ++i) sum += i;
  clock_gettime(CLOCK_MONOTONIC, &end);
  printf("%.0f\n", (double)(end.tv_sec - start.tv_sec) * 1e3 + (double)(end.tv_nsec - start.tv_nsec) / 1e6);
  return 0;
}
