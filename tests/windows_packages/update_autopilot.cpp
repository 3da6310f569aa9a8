// The window shell of the programs the update test installs: the Win32 shell over the WebView2
// double (Wine has no WebView2 runtime) with a stand-in for the update page, which asks for
// the install once the update window shows its page, as a click on "Update" does. With
// TSY_UPDATE_TEST_CLOSE_MAIN set, it then closes the main window as its close button does,
// once the update page shows bytes downloaded. Linked into the test builds of
// tsy-desktop.exe in place of the program's own make_app_shell; everything else is the
// program as shipped.
//
// What it saw goes to the file TSY_UPDATE_TEST_RECORD names, a line each, with the system
// clock's milliseconds first:
//   <ms> started <version> [<argument>]...   the program's shell was made, with these
//                                            start arguments
//   <ms> install requested       the page asked for the install
//   <ms> main window closed during the download
//   <ms> update window open after the main window closed   (or "... gone with ...")
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "fake_webview2.h"
#include "own_window.h"
#include "platform/command_line.h"
#include "platform/win32/win32_shell.h"

namespace tsy::platform {
namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* kUpdateWindowTitle = L"Software Update";
constexpr const wchar_t* kMainWindowTitle = L"Tessaly";

// What the stand-in does next; the steps after the install request only with
// TSY_UPDATE_TEST_CLOSE_MAIN.
enum class Step { AskForInstall, CloseMain, LookAtWindows, Done };

void note(const std::string& what) {
  const wchar_t* file = ::_wgetenv(L"TSY_UPDATE_TEST_RECORD");
  if (!file || !*file) return;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  if (FILE* out = ::_wfopen(file, L"ab")) {
    std::fprintf(out, "%lld %s\n", static_cast<long long>(now.count()), what.c_str());
    std::fclose(out);
  }
}

// On the main thread: once the update window's view is there, its page loads and asks for
// the install. Returns whether it has asked.
bool ask_for_install(testing::FakeWebView2& engine) {
  const HWND window = testing::own_window_titled(kUpdateWindowTitle);
  testing::FakeView* view = window ? engine.view(window) : nullptr;
  if (!view) return false;
  const std::string page = std::string(win32::kAppOrigin) + "/update.html";
  const auto navigation = view->start_navigation(page, false);
  if (!navigation) return false;
  view->complete_navigation(*navigation);
  view->post_message(page, R"({"id":1,"kind":"invoke","command":"update_install"})");
  note("install requested");
  return true;
}

// Whether the update page was told of a download with bytes on disk: its "update:state"
// event, as the shell hands it to the view, carries the state's JSON quoted.
bool shows_bytes_downloaded(testing::FakeWebView2& engine) {
  const HWND window = testing::own_window_titled(kUpdateWindowTitle);
  const testing::FakeView* view = window ? engine.view(window) : nullptr;
  if (!view) return false;
  for (const std::string& script : view->scripts) {
    // Inside the script's string literal the state's quotes are escaped.
    static constexpr std::string_view kDownloaded = R"(\"downloaded\":)";
    const auto at = script.find(kDownloaded);
    if (script.find(R"(\"phase\":\"downloading\")") != std::string::npos && at != std::string::npos &&
        std::atoll(script.c_str() + at + kDownloaded.size()) > 0) {
      return true;
    }
  }
  return false;
}

// One step on the main thread; returns the step after it.
Step take_step(Step step, testing::FakeWebView2& engine) {
  static const bool close_main = ::_wgetenv(L"TSY_UPDATE_TEST_CLOSE_MAIN") != nullptr;
  switch (step) {
    case Step::AskForInstall:
      if (!ask_for_install(engine)) return step;
      return close_main ? Step::CloseMain : Step::Done;
    case Step::CloseMain: {
      const HWND main = testing::own_window_titled(kMainWindowTitle);
      if (!main || !shows_bytes_downloaded(engine)) return step;
      ::PostMessageW(main, WM_CLOSE, 0, 0);
      note("main window closed during the download");
      return Step::LookAtWindows;
    }
    case Step::LookAtWindows:
      if (testing::own_window_titled(kMainWindowTitle)) return step;
      note(testing::own_window_titled(kUpdateWindowTitle) ? "update window open after the main window closed"
                                                           : "update window gone with the main window");
      return Step::Done;
    case Step::Done: break;
  }
  return step;
}

}  // namespace

std::expected<std::unique_ptr<AppShell>, std::string> make_app_shell(ShellSettings settings, int argc, char** argv) {
  // Lives as long as the process, as the engine does; never destroyed, as the shell is not.
  static testing::FakeWebView2& engine = *new testing::FakeWebView2;
  std::string started = "started " + settings.version;
  for (const auto& arg : program_arguments(argc, argv)) started += " [" + arg + "]";
  note(started);
  auto made = win32::make_win32_shell(std::move(settings), argc, argv,
                                      {.engine = engine.engine(), .open_link = [](const std::string&) {}});
  if (!made) return made;
  // Takes its steps from the main thread ten times a second until it is done. The process may
  // end with this thread still running: work posted after the main loop has ended is dropped.
  static std::atomic<Step> step = Step::AskForInstall;
  std::thread([&shell = **made] {
    while (step != Step::Done) {
      shell.post([] { step = take_step(step, engine); });
      std::this_thread::sleep_for(100ms);
    }
  }).detach();
  return made;
}

}  // namespace tsy::platform
