#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>

// The page tests drive real GTK windows, so GTK needs a display (the test command starts
// its own X server).
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("page tests: cannot open a display\n", stderr);
    return 1;
  }
  return RUN_ALL_TESTS();
}
