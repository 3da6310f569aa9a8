// Draws the loading page's failure view with its two actions, light and dark, at the main
// window's smallest page size, and writes loading-failed-<light|dark>.png into the directory
// given as the only argument.

#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "page_view.h"

namespace {

constexpr const char* kReason =
    "sidecar exited code=Some(3) signal=None\\n"
    "Error: listen EADDRINUSE: address already in use 127.0.0.1:4000\\n"
    "    at Server.setupListenHandle [as _listen2] (node:net:1817:16)";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !gtk_init_check(&argc, &argv)) {
    std::fputs("usage (with a display): tsy_loading_screenshots <output directory>\n", stderr);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  int failures = 0;
  for (const bool dark : {false, true}) {
    tsy::pages::set_dark_scheme(dark);
    tsy::pages::PageView page;
    const std::filesystem::path file = out / (std::string("loading-failed-") + (dark ? "dark" : "light") + ".png");
    const bool ready = page.resize(720, 520) && page.load("index.html") &&
                       page.wait_until(std::string("window.tsyFailed(\"") + kReason + "\") === undefined") &&
                       page.wait_until("document.body.classList.contains('failed')");
    if (!ready || !page.save_png(file)) {
      std::fprintf(stderr, "could not draw %s\n", file.c_str());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
