// The main of test programs that run parts of themselves as child processes (ChildBody):
// "--child NAME ARGS…" runs that part, anything else the tests.
#include <gtest/gtest.h>

#include "child_program.h"

int main(int argc, char** argv) {
  if (auto status = tsy::testing::run_child_body(tsy::testing::program_arguments(argc, argv))) return *status;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
