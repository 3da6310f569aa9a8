// Drives the GTK shell through a scripted run and reports what happened on standard output,
// one line per fact; shell_test.cpp starts it and checks the lines and the windows. Lines
// "continue" on standard input let the test look at the windows between steps. TSY_SCENARIO
// names the run: one of the scenarios every shell runs (tests/platform/shell), "Windows"
// (the windows shown until the test continues), "restart" (restarts itself when told to);
// by default the page bridge. With TSY_SCENARIO_URL it only shows that page in its main
// window.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/app_shell.h"
#include "shell_scenarios.h"

namespace {

using namespace std::chrono_literals;
using tsy::platform::Shell;
using tsy::platform::RunEvent;

using tsy::testing::expect;
using tsy::testing::say;

// Commands received from pages, as "<window> <command>".
class Commands {
 public:
  void add(const std::string& entry) {
    {
      std::lock_guard lock(mutex_);
      received_.insert(entry);
    }
    changed_.notify_all();
  }
  bool has(const std::string& entry) {
    std::lock_guard lock(mutex_);
    return received_.contains(entry);
  }
  // Runs `trigger` every half second until `entry` has arrived; false after 90 seconds.
  bool await(const std::string& entry, const std::function<void()>& trigger) {
    std::unique_lock lock(mutex_);
    for (int round = 0; round < 180; ++round) {
      if (received_.contains(entry)) return true;
      lock.unlock();
      trigger();
      lock.lock();
      changed_.wait_for(lock, 500ms, [&] { return received_.contains(entry); });
    }
    return received_.contains(entry);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> received_;
};

Commands commands;

// Blocks until the test writes a line on standard input.
void wait_for_test() {
  std::string line;
  std::getline(std::cin, line);
}

std::string percent_encoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  return encoded;
}


void drive(Shell& app) {
  auto invoke = [&](const std::string& script) { return [&app, script] { app.eval("update", script); }; };
  expect(commands.await("update ready", invoke("window.__TSY__ && window.__TSY__.invoke('ready')")), "bridge");
  expect(commands.await("update result {\"echo\":\"ping\",\"n\":[1,2]}",
                        invoke("__TSY__.invoke('ping').then(r => __TSY__.invoke('result ' + JSON.stringify(r)))")),
         "invoke");
  expect(commands.await("update version 0.1.0",
                        invoke("__TSY__.getVersion().then(v => __TSY__.invoke('version ' + v))")),
         "version");
  expect(commands.await("update listening",
                        invoke("window.listening || (window.listening = __TSY__.listen('update:state', "
                               "e => __TSY__.invoke('event ' + JSON.stringify(e)))"
                               ".then(() => __TSY__.invoke('listening')))")),
         "listen");
  app.emit("main", "update:state", R"({"to":"main"})");
  bool once = false;
  expect(commands.await("update event {\"event\":\"update:state\",\"payload\":{\"phase\":\"idle\"}}",
                        [&] {
                          if (!std::exchange(once, true)) app.emit("update", "update:state", R"({"phase":"idle"})");
                        }),
         "emit");

  // A window limited to one command: the other is answered null without reaching the
  // handler, and the commands of one page arrive in order, so once the allowed one has
  // arrived the refused one never will.
  auto limited = [&app](const std::string& script) { return [&app, script] { app.eval("limited", script); }; };
  bool allowed = commands.await(
      "limited allowed {\"refused\":null}",
      limited("window.asked || (window.asked = __TSY__.invoke('refused').then("
              "r => __TSY__.invoke('allowed ' + JSON.stringify({refused: r}))))"));
  expect(allowed && !commands.has("limited refused"), "limited window calls only its commands");
  app.request_close("limited");

  // The main window has no bridge: its page paints itself green when it finds none.
  std::atomic<bool> probed{false};
  std::thread probe([&] {
    while (!probed) {
      app.eval("main",
                "document.body.style.background = (typeof window.__TSY__ === 'undefined' && "
                "!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tsy)) "
                "? '#00ff00' : '#ff0000';"
                "try { window.webkit.messageHandlers.tsy.postMessage(JSON.stringify("
                "{ id: 1, kind: 'invoke', command: 'from-main' })); } catch (e) {}");
      std::this_thread::sleep_for(300ms);
    }
  });
  say("main probed");
  wait_for_test();
  probed = true;
  probe.join();

  // A page from another origin in the bridge window posts a well-formed command, then
  // paints itself green.
  const std::string page =
      "<body><script>window.webkit.messageHandlers.tsy.postMessage(JSON.stringify("
      "{ id: 1, kind: 'invoke', command: 'from-data' })); document.body.style.background = '#00ff00';"
      "</script></body>";
  expect(app.navigate("update", "data:text/html," + percent_encoded(page)), "navigate to data");
  say("data page");
  wait_for_test();
  expect(app.navigate("update", "tsy://localhost/index.html"), "navigate back");
  expect(commands.await("update back", invoke("window.__TSY__ && window.__TSY__.invoke('back')")), "bridge again");
  app.request_close("main");
  app.request_close("update");
}


}  // namespace

int main(int argc, char** argv) {
  auto made = tsy::platform::make_app_shell({.identifier = "com.mallowfen.tsy-desktop",
                                             .program_name = "shell-scenario",
                                             .product_name = "Tessaly",
                                             .version = "0.1.0",
                                             .description = "Shell scenario",
                                             .bridge_windows = {"update"},
                                             .limited_bridge_windows = {{"limited", {"allowed", "allowed {\"refused\":null}"}}}},
                                            argc, argv);
  if (!made) {
    say("no shell: " + made.error());
    return 3;
  }
  tsy::platform::AppShell& shell = **made;
  Shell& app = shell;
  const std::string mode = std::getenv("TSY_SCENARIO") ? std::getenv("TSY_SCENARIO") : "";
  if (tsy::testing::is_shell_scenario(mode)) tsy::testing::run_shell_scenario(mode, shell);
  if (mode == "restart") {
    // Waits for the test (which may replace this program's file meanwhile), then restarts.
    shell.run({.on_ready =
                   [&app] {
                     say("ready to restart");
                     wait_for_test();
                     app.restart();
                   },
               .on_no_display = {},
               .on_second_launch = {},
               .on_main_window_shown = {}},
              {});
  }
  if (const char* url = std::getenv("TSY_SCENARIO_URL")) {
    // A main window sent to the page at `url`, as the program sends it to its backend.
    shell.run({.on_ready =
                   [&app, url] {
                     tsy::platform::WindowSpec main{.label = "main", .role = tsy::platform::WindowRole::Main,
                                                    .page = "index.html", .title = "Links main",
                                                    .width = 400, .height = 300};
                     expect(app.create_window(main, [] { return true; }).has_value(), "create");
                     expect(app.navigate("main", url), "navigate");
                   },
               .on_no_display = {},
               .on_second_launch = {},
               .on_main_window_shown = {}},
              {});
  }
  const tsy::platform::WindowSpec update{.label = "update", .page = "index.html", .title = "Bridge update",
                                         .width = 440, .height = 340, .resizable = false, .minimizable = false,
                                         .centred = true};
  const tsy::platform::WindowSpec main_window{.label = "main", .role = tsy::platform::WindowRole::Main,
                                              .page = "index.html", .title = "Bridge main", .width = 400,
                                              .height = 300, .min_width = 200, .min_height = 150};
  if (mode == "Windows") {
    // The windows as the desktop shows them, until the test continues; the update window's
    // close handler refuses the first request.
    auto close_requests = std::make_shared<int>(0);
    shell.run({.on_ready =
                   [&app, &update, &main_window, close_requests] {
                     auto first = app.create_window(update, [close_requests] {
                       say("close handler " + std::to_string(++*close_requests));
                       return *close_requests > 1;
                     });
                     auto second = app.create_window(main_window, [] { return true; });
                     expect(first && second, "create");
                     app.spawn([&app] {
                       wait_for_test();
                       app.request_close("main");
                       app.request_close("update");
                     });
                   },
               .on_no_display = {},
               .on_second_launch = {},
               .on_main_window_shown = {}},
              {.on_run_event = [](RunEvent event) { say(std::string("run ") + tsy::testing::run_event_name(event)); },
               .on_close_requested = [](const std::string& label) { say("close " + label); }});
  }
  app.set_command_handler([](const tsy::platform::CommandCall& call) {
    say("command " + call.window + " " + call.command);
    commands.add(call.window + " " + call.command);
    return std::string(call.command == "ping" ? R"({"echo":"ping","n":[1,2]})" : "null");
  });
  shell.run({.on_ready =
                 [&app, &update, &main_window] {
                   auto first = app.create_window(update, [] { return true; });
                   auto second = app.create_window(main_window, [] { return true; });
                   tsy::platform::WindowSpec limited{.label = "limited", .page = "index.html",
                                                     .title = "Bridge limited", .width = 300, .height = 200};
                   auto third = app.create_window(limited, [] { return true; });
                   expect(first && second && third, "create");
                   app.spawn([&app] { drive(app); });
                 },
             .on_no_display = {},
             .on_second_launch = {},
             .on_main_window_shown = {}},
            {.on_run_event = [](RunEvent event) { say(std::string("run ") + tsy::testing::run_event_name(event)); },
             .on_close_requested = [](const std::string& label) { say("close " + label); }});
}
