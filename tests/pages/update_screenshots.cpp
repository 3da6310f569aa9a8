// Draws the update page in its main phases, light and dark, at the update window's size and
// writes update-<phase>-<light|dark>.png into the directory given as the only argument.

#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "page_view.h"

namespace {

// The phase only names the picture; the state is the JSON the stub bridge is given, so the two
// have to be kept in step by hand.
struct Shot {
  const char* phase;
  const char* state;
};

// Each entry is drawn once per colour scheme, so these four make eight pictures. The downloading
// entry has 3145728 of 10485760 bytes, which is 30 percent.
const Shot kShots[] = {
    {"available",
     R"({"phase":"available","version":"0.2.0","notes":"• Starts the backend faster.\n• The update window follows the system's dark mode.\n• Fixes a crash when the data folder is missing.\n• Release notes keep their line breaks and long lines wrap inside the box instead of widening the window."})"},
    {"downloading",
     R"({"phase":"downloading","version":"0.2.0","downloaded":3145728,"total":10485760})"},
    {"installed", R"({"phase":"installed","version":"0.2.0"})"},
    {"failed",
     R"({"phase":"failed","reason":"signature verification failed: the package was not signed by the publisher's key"})"},
};

}  // namespace

int main(int argc, char** argv) {
  // The count is tested before GTK sees the arguments, since GTK may take its own options out of
  // them. Without a display gtk_init_check returns false instead of ending the program, so exit
  // code 2 covers both cases.
  if (argc != 2 || !gtk_init_check(&argc, &argv)) {
    std::fputs("usage (with a display): tsy_update_screenshots <output directory>\n", stderr);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  int failures = 0;
  for (const bool dark : {false, true}) {
    tsy::pages::set_dark_scheme(dark);
    for (const Shot& shot : kShots) {
      // A new page for every shot keeps one phase's document from carrying over into the next.
      tsy::pages::PageView page(tsy::pages::StubBridge{.state = shot.state, .version = "0.1.0"});
      const std::filesystem::path file =
          out / (std::string("update-") + shot.phase + (dark ? "-dark" : "-light") + ".png");
      // Settle the bar's width animation so the picture shows where it ends.
      const bool ready =
          page.load("update.html") &&
          page.wait_until("document.querySelector('footer').childElementCount > 0 || "
                          "document.getElementById('track').offsetParent !== null") &&
          page.wait_until("document.getAnimations().every((a) => a.effect.getTiming().iterations "
                          "=== Infinity || (a.finish(), true))");
      // The && chain stops at the first failed step, so nothing is saved from a page that did not
      // load or settle. Endless animations are left running because finish() throws on them. A
      // failure is counted and the loop goes on to the remaining shots.
      if (!ready || !page.save_png(file)) {
        std::fprintf(stderr, "could not draw %s\n", file.c_str());
        ++failures;
      }
    }
  }
  return failures == 0 ? 0 : 1;
}
