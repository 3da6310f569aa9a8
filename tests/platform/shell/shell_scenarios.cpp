/*
 * Runs named scenarios against a live application shell and prints every step as a line on
 * standard output. `run_shell_scenario` starts the shell's loop, creates both windows once it is
 * ready and hands the chosen driver to a spawned task. The driver checks state on the main thread
 * through `on_main` and `eventually`, then finishes with `close_both`, since closing the update
 * window is what ends the loop. The exit event then leads to `after_exit`, which tries the shell
 * once more. The driver and the update window's close handler share the two atomic counters.
 */
#include "shell_scenarios.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/app_shell.h"

namespace tsy::testing {
namespace {

using namespace std::chrono_literals;
using platform::AppShell;
using platform::RunEvent;
using platform::Shell;
using platform::WindowSpec;

// `_Exit` skips destructors and exit handlers, which could hang while the loop or other threads
// still run. It need not flush streams either, hence the flush before it.
[[noreturn]] void give_up(const std::string& why) {
  say("gave up: " + why);
  std::fflush(nullptr);
  std::_Exit(4);
}

// Runs `work` on the shell's main thread and returns its result; at most a minute.
bool on_main(Shell& app, std::function<bool()> work) {
  // Shared, so the promise lives until `set_value` has returned, even if this thread wakes first
  // and leaves. Calling this on the main thread would block the very thread it waits for.
  auto promise = std::make_shared<std::promise<bool>>();
  auto result = promise->get_future();
  app.post([promise, work = std::move(work)] { promise->set_value(work()); });
  if (result.wait_for(60s) != std::future_status::ready) give_up("the main thread did not answer");
  return result.get();
}

// Asks on the main thread until `condition` holds; at most a minute.
bool eventually(Shell& app, const std::function<bool()>& condition) {
  // 600 rounds with pauses of 100 ms make the minute, besides the time the main thread takes to
  // answer.
  for (int round = 0; round < 600; ++round) {
    if (on_main(app, condition)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

const WindowSpec kMain{.label = "main", .role = platform::WindowRole::Main, .page = "index.html",
                       .title = "Scenario main", .width = 400, .height = 300};
const WindowSpec kUpdate{.label = "update", .page = "index.html", .title = "Scenario update", .width = 440,
                         .height = 340, .resizable = false, .minimizable = false, .centred = true};

// The update window's close handler refuses this many requests first.
std::atomic<int> refusals = 0;
// Counts the update window's close requests over the whole run. The handler allows a request only
// once its number is above `refusals`.
std::atomic<int> close_requests = 0;

// The main window closes alone; the update window's close, with another thread calling into
// the shell all the while, ends the run. `between` runs once the main window has gone.
void close_both(Shell& app, const std::function<void()>& between = {}) {
  // The main window must go first: closing the update window ends the run, and nothing could be
  // checked after it.
  app.request_close("main");
  if (!eventually(app, [&app] { return !app.has_window("main"); })) give_up("the main window stayed");
  if (between) between();
  // The loop has no end and outlives this function, so it captures the shell alone. It stops with
  // the process, which keeps its calls coming through the shutdown and after it.
  std::thread([&app] {
    for (;;) {
      app.eval("update", "1");
      app.has_window("update");
    }
  }).detach();
  app.request_close("update");
}

void windows_by_label(Shell& app) {
  // The label is taken, so the first window must stay as it is; the failed `x` below must not be
  // found afterwards either.
  auto again = app.create_window(kMain, [] { return true; });
  say("duplicate " + (again ? std::string("created") : again.error()));
  auto missing = app.create_window({.label = "x", .page = "missing.html", .title = "Missing"}, {});
  say("missing " + (missing ? std::string("created") : missing.error()));
  expect(app.has_window("main") && app.has_window("update") && !app.has_window("x"), "found by label");
  close_both(app);
}

void main_thread_work(Shell& app) {
  on_main(app, [&app] {
    // The main thread waits in `join` here, so a `post` from another thread has to return without
    // waiting for the main thread.
    std::thread([&app] { app.post([] { say("posted by a task"); }); }).join();
    app.post([] { say("posted on the main thread"); });
    // Where this line falls in the output shows whether `post` on the main thread queues its work
    // or runs it at once.
    say("post returned");
    return true;
  });
  on_main(app, [] { return true; });  // after both
  close_both(app);
}

void navigation_refusals(Shell& app) {
  // Only the returned value is checked, so nothing has to answer at this address.
  expect(app.navigate("main", "http://127.0.0.1:9/"), "navigate to the backend");
  expect(!app.navigate("main", "not a url"), "navigate refuses a non-URL");
  expect(!app.navigate("nowhere", "http://127.0.0.1:9/"), "navigate refuses a missing window");
  close_both(app);
}

void close_requests_case(Shell& app) {
  // Set before the first request: numbers 1 and 2 are refused, and number 3, sent by `close_both`,
  // is allowed.
  refusals = 2;
  for (int request = 1; request <= 2; ++request) {
    app.request_close("update");
    // Waits for the handler's count first; without that, a window still open could just mean the
    // request had not been handled yet.
    expect(eventually(app, [request] { return close_requests >= request; }) && app.has_window("update"),
           "refused close keeps the window");
  }
  close_both(app, [&app] {
    expect(on_main(app, [&app] { return !app.has_window("main") && app.has_window("update"); }),
           "main gone, update still open");
  });
}

// Each driver ends with `close_both`; one that did not would leave the loop running.
const std::map<std::string, void (*)(Shell&)> kDrivers{
    {"WindowsByLabel", windows_by_label},
    {"MainThreadWork", main_thread_work},
    {"NavigationRefusals", navigation_refusals},
    {"CloseRequests", close_requests_case},
};

// On the main thread once the loop has ended: every window call fails at once, on this
// thread and on others.
void after_exit(Shell& app) {
  say(std::string("after exit main thread: has_window=") + (app.has_window("main") ? "1" : "0") +
      " create=" + (app.create_window({.label = "late", .page = "index.html", .title = "Late"}, {}) ? "ok" : "refused") +
      " eval=" + (app.eval("main", "1") ? "1" : "0"));
  // The main thread is held in `join`, so these calls must fail without needing it. The first
  // three return nothing to check and only have to come back.
  std::thread other([&app] {
    app.focus_window("main");
    app.request_close("main");
    app.emit("update", "e", "null");
    // The chain stops at the first accepted call, so "refused" means all five were tried and
    // failed.
    const bool any = app.has_window("main") || app.eval("main", "1") || app.navigate("main", "about:blank") ||
                     app.create_window({.label = "late", .page = "index.html", .title = "Late"}, {}).has_value() ||
                     app.set_app_menu({.text = "X", .items = {}, .description = ""}).has_value();
    say(std::string("after exit other thread: ") + (any ? "accepted" : "refused"));
  });
  other.join();
}

}  // namespace

// The lock keeps lines from different threads whole, and flushing each one saves it should the
// process end abruptly.
void say(const std::string& line) {
  static std::mutex output_mutex;
  const std::lock_guard lock(output_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// A failed step is only printed; the scenario goes on.
void expect(bool ok, const std::string& step) { say(step + (ok ? " ok" : " failed")); }

const char* run_event_name(RunEvent event) {
  switch (event) {
    case RunEvent::Ready: return "ready";
    case RunEvent::ExitRequested: return "exit-requested";
    case RunEvent::Exit: return "exit";
  }
  return "?";
}

bool is_shell_scenario(const std::string& name) { return kDrivers.contains(name); }

void run_shell_scenario(const std::string& name, AppShell& shell) {
  const auto driver = kDrivers.find(name);
  if (driver == kDrivers.end()) give_up("no scenario named " + name);
  Shell& app = shell;
  shell.run({.on_ready =
                 [&app, drive = driver->second] {
                   // With `refusals` at zero the handler allows every request and prints nothing,
                   // so just the close scenario shows these lines.
                   auto update = app.create_window(kUpdate, [] {
                     const int request = ++close_requests;
                     const bool allowed = request > refusals;
                     if (refusals > 0) say("close handler " + std::to_string(request) + (allowed ? ": allowed" : ": refused"));
                     return allowed;
                   });
                   auto main = app.create_window(kMain, [] { return true; });
                   expect(update && main, "create");
                   // The driver blocks on answers from the main thread, so it cannot run here.
                   app.spawn([&app, drive] { drive(app); });
                 },
             .on_no_display = {},
             .on_second_launch = {},
             .on_main_window_shown = {}},
            {.on_run_event =
                 [&app](RunEvent event) {
                   say(std::string("run ") + run_event_name(event));
                   if (event == RunEvent::Exit) after_exit(app);
                 },
             .on_close_requested =
                 [&app](const std::string& label) {
                   say("close " + label);
                   // Checked only in the scenario that sets `refusals`: by the time this event
                   // comes for the update window, the window must be gone.
                   if (label == "update" && refusals > 0) {
                     expect(!app.has_window("update"), "allowed close removes the window");
                   }
                 }});
}

}  // namespace tsy::testing
