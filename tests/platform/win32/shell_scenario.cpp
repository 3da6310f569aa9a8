// Drives the Win32 shell over the WebView2 double through a scripted run and reports what
// happened on standard output, one line per fact; shell_test.cpp starts it under Wine and
// checks the lines. The windows are real Win32 windows; the double stands in for the engine
// inside them. TSY_SCENARIO_ID names the instance (each test its own). TSY_SCENARIO names
// the run: one of the scenarios every shell runs (tests/platform/shell); one of the runs of
// two windows below (kRuns); "ending"; "instance", which only shows a main window until it is
// ended; or "restart", which restarts itself once its loop runs, and the restarted program
// writes the arguments it was given to the file TSY_SCENARIO_RECORD names, "[argument]"
// each, and ends.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "fake_webview2.h"
#include "own_window.h"
#include "shell_scenarios.h"
#include "page_digest.h"
#include "platform/command_line.h"
#include "platform/folders.h"
#include "platform/shell/page_bridge.h"
#include "platform/win32/win32_shell.h"
#include "platform/shell/window_geometry.h"
#include "platform/windows_text.h"
#include "util/path_text.h"

namespace {

using namespace std::chrono_literals;
using tsy::platform::RunEvent;
using tsy::platform::Shell;
using tsy::platform::WindowSpec;
using tsy::testing::FakeView;
using tsy::testing::FakeWebView2;

constexpr const char* kOrigin = tsy::platform::win32::kAppOrigin;

using tsy::testing::expect;
using tsy::testing::say;

[[noreturn]] void give_up(const std::string& why) {
  say("gave up: " + why);
  std::fflush(nullptr);
  ::TerminateProcess(::GetCurrentProcess(), 4);
  std::_Exit(4);
}

// What arrived from other threads (the link opener, the handlers), by text.
class Seen {
 public:
  void add(const std::string& entry) {
    std::lock_guard lock(mutex_);
    entries_.insert(entry);
  }
  std::set<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> entries_;
};

Seen opened, commands, menu_choices;

// While set, the update window's close handler refuses, as the updater's does while it must
// not go away.
std::atomic<bool> keep_update_open = true;
std::atomic<int> close_requests = 0;
// The update window's view, once drive() has found it; read on the main thread.
std::atomic<FakeView*> update_view = nullptr;

// Runs `work` on the shell's main thread and returns its result.
template <class Work>
auto on_main(Shell& app, Work work) -> decltype(work()) {
  using Result = decltype(work());
  auto promise = std::make_shared<std::promise<Result>>();
  auto result = promise->get_future();
  app.post([promise, work] { promise->set_value(work()); });
  if (result.wait_for(60s) != std::future_status::ready) give_up("the main thread did not answer");
  return result.get();
}

// Waits until `condition` holds on the main thread; at most a minute.
bool eventually(Shell& app, const std::function<bool()>& condition) {
  for (int round = 0; round < 3000; ++round) {
    if (on_main(app, condition)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}


// A menu's entries as shown, "&" marks removed, separators as "-".
std::string menu_text(HMENU menu) {
  std::string text;
  for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
    wchar_t label[256] = L"";
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STRING;
    info.dwTypeData = label;
    info.cch = 255;
    ::GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info);
    std::string entry = info.fType & MFT_SEPARATOR ? "-" : tsy::platform::narrow(label);
    std::erase(entry, '&');
    if (const auto tab = entry.find('\t'); tab != std::string::npos) entry.replace(tab, 1, " ");
    text += (i ? "|" : "") + entry;
  }
  return text;
}

std::string window_facts(HWND hwnd) {
  RECT client{};
  ::GetClientRect(hwnd, &client);
  const UINT dpi = ::GetDpiForWindow(hwnd);
  const auto style = ::GetWindowLongPtrW(hwnd, GWL_STYLE);
  return "menu=" + std::to_string(::GetMenu(hwnd) != nullptr) +
         " minimize=" + std::to_string((style & WS_MINIMIZEBOX) != 0) +
         " resizable=" + std::to_string((style & WS_THICKFRAME) != 0) +
         " page=" + std::to_string(::MulDiv(client.right, 96, static_cast<int>(dpi))) + "x" +
         std::to_string(::MulDiv(client.bottom, 96, static_cast<int>(dpi)));
}

// The ids of the calls a view's page got answers for.
std::string answered(const FakeView& view) {
  std::string ids;
  for (const auto& script : view.scripts) {
    const auto at = script.find("__TSY_IPC__.resolve(");
    if (at == std::string::npos) continue;
    const auto start = at + std::string_view("__TSY_IPC__.resolve(").size();
    ids += (ids.empty() ? "" : ",") + script.substr(start, script.find(',', start) - start);
  }
  return ids.empty() ? "none" : ids;
}

std::string message(int id, const std::string& command) {
  return R"({"id":)" + std::to_string(id) + R"(,"kind":"invoke","command":")" + command + R"("})";
}

bool contains(const std::vector<std::string>& list, const std::string& entry) {
  return std::ranges::find(list, entry) != list.end();
}

// The two windows and their views, found once the loop runs.
struct Views {
  HWND main_hwnd = nullptr, update_hwnd = nullptr;
  FakeView *main = nullptr, *update = nullptr;
};

Views find_views(Shell& app, FakeWebView2& engine) {
  Views found;
  auto& [main_hwnd, update_hwnd, main, update] = found;
  const bool views = eventually(app, [&] {
    main_hwnd = tsy::testing::own_window_titled(L"Scenario main");
    update_hwnd = tsy::testing::own_window_titled(L"Scenario update");
    main = main_hwnd ? engine.view(main_hwnd) : nullptr;
    update = update_hwnd ? engine.view(update_hwnd) : nullptr;
    return main && update;
  });
  if (!views) give_up("no views");
  update_view = update;
  return found;
}

void windows_and_menus(Shell& app, const Views& views) {
  auto [main_hwnd, update_hwnd, main, update] = views;
  // The windows as Windows shows them. The update window is a window of its own: no owner
  // to take it away, a taskbar button (an unowned window that is no tool window, or one
  // that asks for it), centred on the screen the main window is on.
  on_main(app, [&] {
    say("main window: " + window_facts(main_hwnd));
    const HWND owner = ::GetWindow(update_hwnd, GW_OWNER);
    const auto ex_style = ::GetWindowLongPtrW(update_hwnd, GWL_EXSTYLE);
    const bool taskbar = (ex_style & WS_EX_APPWINDOW) || (!owner && !(ex_style & WS_EX_TOOLWINDOW));
    say("update window: " + window_facts(update_hwnd) + " owner=" + (owner ? "some" : "none") +
        " taskbar=" + std::to_string(taskbar));
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoW(::MonitorFromWindow(main_hwnd, MONITOR_DEFAULTTONEAREST), &monitor);
    RECT dialog{};
    ::GetWindowRect(update_hwnd, &dialog);
    const RECT& screen = monitor.rcWork;
    const int dx = (screen.left + screen.right) - (dialog.left + dialog.right);
    const int dy = (screen.top + screen.bottom) - (dialog.top + dialog.bottom);
    expect(std::abs(dx) <= 2 && std::abs(dy) <= 2, "update centred on the screen");
    MINMAXINFO limits{};
    ::SendMessageW(main_hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    const UINT dpi = ::GetDpiForWindow(main_hwnd);
    RECT least{0, 0, ::MulDiv(400, static_cast<int>(dpi), 96), ::MulDiv(300, static_cast<int>(dpi), 96)};
    ::AdjustWindowRectExForDpi(&least, static_cast<DWORD>(::GetWindowLongPtrW(main_hwnd, GWL_STYLE)), TRUE, 0, dpi);
    expect(limits.ptMinTrackSize.x == least.right - least.left && limits.ptMinTrackSize.y == least.bottom - least.top,
           "main minimum size");
    return true;
  });

  // The menu bar, and the program's item reaching the menu handler.
  UINT check_item = 0;
  on_main(app, [&] {
    HMENU bar = ::GetMenu(main_hwnd);
    say("menu bar: " + menu_text(bar));
    for (int i = 0; i < ::GetMenuItemCount(bar); ++i) {
      HMENU submenu = ::GetSubMenu(bar, i);
      say("menu " + std::to_string(i) + ": " + menu_text(submenu));
      for (int j = 0; j < ::GetMenuItemCount(submenu); ++j) {
        wchar_t label[256] = L"";
        ::GetMenuStringW(submenu, static_cast<UINT>(j), label, 255, MF_BYPOSITION);
        if (std::wstring_view(label) == L"Check for Updates\u2026") check_item = ::GetMenuItemID(submenu, j);
      }
    }
    return true;
  });
  ::PostMessageW(main_hwnd, WM_COMMAND, MAKEWPARAM(check_item, 0), 0);
  expect(eventually(app, [] { return menu_choices.entries().contains("check-for-updates"); }), "menu item handled");
}

void view_settings(Shell& app, const Views& views) {
  auto [main_hwnd, update_hwnd, main, update] = views;
  // How the views were set up.
  on_main(app, [&] {
    for (const auto& [label, view] : {std::pair{"main", main}, std::pair{"update", update}}) {
      std::string bridge = "none";
      for (const auto& script : view->document_scripts) {
        if (script.find("window.chrome.webview") != std::string::npos &&
            script.find(std::string("location.origin === '") + kOrigin + "'") != std::string::npos) {
          bridge = "own pages";
        }
      }
      say(std::string(label) + " view: devtools=" + std::to_string(view->settings["AreDevToolsEnabled"]) +
          " browser-keys=" + std::to_string(view->settings["AreBrowserAcceleratorKeysEnabled"]) +
          " status-bar=" + std::to_string(view->settings["IsStatusBarEnabled"]) +
          " drop=" + (view->allow_external_drop ? std::to_string(*view->allow_external_drop) : "unset") +
          " visible=" + std::to_string(view->visible) + " bridge=" + bridge +
          " filters=" + (view->resource_filters.empty() ? "none" : view->resource_filters.front()) +
          " navigations=" + (view->navigations.empty() ? "none" : view->navigations.front()));
    }
    return true;
  });
}

void own_pages_load(Shell& app, const Views& views) {
  auto [main_hwnd, update_hwnd, main, update] = views;
  // A script asked for while the page loads runs once it has loaded.
  app.eval("update", "early()");
  on_main(app, [&] {
    expect(!contains(update->scripts, "early()"), "script kept while loading");
    const auto id = update->start_navigation(std::string(kOrigin) + "/update.html", false);
    expect(id.has_value(), "own page loads");
    if (id) update->complete_navigation(*id);
    expect(contains(update->scripts, "early()"), "script ran after the load");
    const auto main_id = main->start_navigation(std::string(kOrigin) + "/index.html", false);
    if (main_id) main->complete_navigation(*main_id);
    return true;
  });
}

void pages_from_memory(Shell& app, const Views& views) {
  auto [main_hwnd, update_hwnd, main, update] = views;
  // The pages come from the program's memory; nothing else is answered from there.
  on_main(app, [&] {
    for (const std::string& url : {std::string(kOrigin) + "/update.html", std::string(kOrigin) + "/index.html",
                                  std::string(kOrigin) + "/missing.html", std::string(kOrigin) + "/a/update.html",
                                  std::string("https://example.com/update.html"),
                                  std::string("http://tsy.localhost/update.html")}) {
      const auto response = update->request_resource(url);
      say("resource " + url + ": " +
          (response ? std::to_string(response->status) + " " + tsy::testing::page_digest(response->content) : "not answered"));
    }
    return true;
  });
}

void page_commands(Shell& app, const Views& views) {
  auto [main_hwnd, update_hwnd, main, update] = views;
  // Page commands: checked by the sending window and the document that sent them. Posted
  // in this order and answered in order, so once the last answer is there every earlier
  // message has had its turn.
  on_main(app, [&] {
    main->post_message(std::string(kOrigin) + "/index.html", message(1, "check"));
    main->post_message("http://127.0.0.1:4000/", message(2, "retry"));
    update->post_message("https://example.com/", message(3, "from-foreign"));
    update->post_message("http://127.0.0.1:4000/", message(4, "from-backend"));
    update->post_message(std::string(kOrigin) + "/update.html", message(5, "ping"));
    main->post_message(std::string(kOrigin) + "/index.html", message(6, "retry"));
    return true;
  });
  expect(eventually(app, [&] { return answered(*main).ends_with("6"); }), "commands answered");
  on_main(app, [&] {
    say("main answers: " + answered(*main));
    say("update answers: " + answered(*update));
    std::string received;
    for (const auto& entry : commands.entries()) received += (received.empty() ? "" : ", ") + entry;
    say("commands: " + received);
    return true;
  });
  app.emit("update", "update:state", R"({"phase":"idle"})");
  on_main(app, [&] {
    expect(contains(update->scripts, tsy::platform::bridge::emit_script("update:state", R"({"phase":"idle"})")),
           "event emitted");
    return true;
  });
}

void links(Shell& app, const Views& views) {
  auto [main_hwnd, update_hwnd, main, update] = views;
  // Links: the backend's page keeps its origin; what leaves goes to the default handler on
  // the user's action only; the program's own pages go nowhere.
  expect(app.navigate("main", "http://127.0.0.1:4000/"), "navigate to the backend");
  on_main(app, [&] {
    const auto id = main->start_navigation("http://127.0.0.1:4000/", false);
    if (id) main->complete_navigation(*id);
    say("backend page: " + std::string(id ? "shown" : "refused"));
    const auto stays = main->start_navigation("http://127.0.0.1:4000/settings", true);
    say("same-origin link: " + std::string(stays ? "stays" : "refused"));
    if (stays) main->complete_navigation(*stays);
    say("script-driven leave: " + std::string(main->start_navigation("https://example.com/auto", false) ? "went" : "cancelled"));
    say("popup without a click handled: " + std::to_string(main->request_new_window("https://example.com/popup", false)));
    say("own page link: " +
        std::string(update->start_navigation("https://example.com/x", true) ? "went" : "cancelled"));
    say("outside link: " + std::string(main->start_navigation("https://example.com/docs", true) ? "went" : "cancelled"));
    say("window.open handled: " + std::to_string(main->request_new_window("https://example.com/new", true)));
    say("mailto handled: " + std::to_string(main->request_new_window("mailto:someone@example.com", true)));
    return true;
  });
  const std::set<std::string> expected{"https://example.com/docs", "https://example.com/new",
                                       "mailto:someone@example.com"};
  expect(eventually(app, [&] { return opened.entries().size() >= expected.size(); }), "links opened");
  std::string went;
  for (const auto& url : opened.entries()) went += (went.empty() ? "" : " ") + url;
  say("opened: " + went);
  say("main shows: " + on_main(app, [&] { return main->source; }));
}

void closing_the_main_window_alone(Shell& app, const Views& views) {
  auto [main_hwnd, update_hwnd, main, update] = views;
  // Close requests: the update window's handler refuses while it must stay.
  app.request_close("update");
  expect(app.has_window("update"), "refused close keeps the window");

  // Closing the main window closes it alone: the update window stays, its handler not even
  // asked, and the loop runs on (this very call is answered from it).
  app.request_close("main");
  expect(on_main(app, [&] { return !app.has_window("main") && main->closed && app.has_window("update"); }),
         "main gone, update still open");

  // Close Window's key in it asks its close handler, as before; the main window's items go
  // nowhere now.
  const int asked = close_requests;
  // Said on the main thread, before the command the key posts reaches the window.
  on_main(app, [&] {
    BYTE keys[256] = {};
    keys[VK_CONTROL] = 0x80;
    ::SetKeyboardState(keys);
    const bool taken = update->press_key('W');
    keys[VK_CONTROL] = 0;
    ::SetKeyboardState(keys);
    say(std::string("Ctrl+W in the update window: ") + (taken ? "taken" : "not taken"));
    return true;
  });
  expect(eventually(app, [&] { return close_requests > asked; }) && app.has_window("update"),
         "Ctrl+W asked the close handler");

  // Its close button: refused while it must stay, then it closes, and with the last window
  // the program ends.
  ::PostMessageW(update_hwnd, WM_CLOSE, 0, 0);
  expect(eventually(app, [&] { return close_requests >= asked + 2; }) && app.has_window("update"),
         "close button refused while the window must stay");
  // Keeps calling into the shell from another thread while the process ends.
  std::thread([&app] {
    for (;;) {
      app.eval("update", "1");
      app.has_window("update");
    }
  }).detach();
  keep_update_open = false;
  ::PostMessageW(update_hwnd, WM_CLOSE, 0, 0);
}


// What each run shows, by the name in TSY_SCENARIO; every other run ends by closing both
// windows once the update window lets itself be closed.
const std::map<std::string, std::vector<void (*)(Shell&, const Views&)>> kRuns{
    {"WindowsAndMenus", {windows_and_menus}},
    {"ViewsAndPages", {view_settings, own_pages_load, pages_from_memory}},
    {"PageCommands", {own_pages_load, page_commands}},
    {"Links", {links}},
    {"ClosingTheMainWindowAlone", {closing_the_main_window_alone}},
};

void drive(Shell& app, FakeWebView2& engine, const std::string& mode) {
  const Views views = find_views(app, engine);
  const auto run = kRuns.find(mode);
  if (run == kRuns.end()) give_up("no run named " + mode);
  for (const auto section : run->second) section(app, views);
  if (run->first != "ClosingTheMainWindowAlone") {
    keep_update_open = false;
    app.request_close("main");
    app.request_close("update");
  }
}

// Runs on the main thread once the loop has ended: every window call fails at once, on
// this thread and on others.
void after_exit(Shell& app, const std::string& identifier) {
  say(std::string("after exit main thread: has_window=") + (app.has_window("main") ? "1" : "0") +
      " create=" + (app.create_window({.label = "late", .page = "index.html", .title = "Late"}, {}) ? "ok" : "refused") +
      " eval=" + (app.eval("main", "1") ? "1" : "0"));
  std::thread other([&app] {
    app.focus_window("main");
    app.request_close("main");
    app.emit("update", "e", "null");
    bool any = app.has_window("main") || app.eval("main", "1") || app.navigate("main", "about:blank") ||
               app.create_window({.label = "late", .page = "index.html", .title = "Late"}, {}).has_value() ||
               app.set_app_menu({.text = "X", .items = {}, .description = ""}).has_value();
    say(std::string("after exit other thread: ") + (any ? "accepted" : "refused"));
  });
  other.join();
  const auto file = tsy::platform::window_state_file(identifier);
  const auto geometry = file ? tsy::platform::load_window_geometry(*file) : std::nullopt;
  say("geometry saved: " +
      (geometry ? std::to_string(geometry->width) + "x" + std::to_string(geometry->height) : std::string("none")));
}


}  // namespace

int main(int argc, char** argv) {
  const auto env = tsy::platform::process_env();
  const std::string identifier = env("TSY_SCENARIO_ID").value_or("com.mallowfen.tsy-desktop.scenario");
  const std::string mode = env("TSY_SCENARIO").value_or("run");
  FakeWebView2 engine;
  auto made = tsy::platform::win32::make_win32_shell(
      {.identifier = identifier,
       .program_name = "shell-scenario",
       .product_name = "Tessaly",
       .version = "0.1.0",
       .description = "Shell scenario",
       .bridge_windows = {"update"},
       .limited_bridge_windows = {{"main", {"retry"}}}},
      argc, argv,
      {.engine = engine.engine(), .open_link = [](const std::string& url) { opened.add(url); }});
  if (!made) {
    say("no shell: " + made.error());
    return 3;
  }
  tsy::platform::AppShell& shell = **made;
  Shell& app = shell;

  if (tsy::testing::is_shell_scenario(mode)) tsy::testing::run_shell_scenario(mode, shell);

  // The program ending: its windows go at once and the loop goes on; then the event log's
  // file handed to its default handler and, failing that, shown in its folder.
  if (mode == "ending") {
    shell.run({.on_ready =
                   [&shell, &app, &env] {
                     for (const char* title : {"Ending main", "Ending update"}) {
                       expect(app.create_window({.label = title, .page = "index.html", .title = title}, {}).has_value(),
                              "create");
                     }
                     app.spawn([&shell, &app, &env] {
                       app.hide_windows();
                       expect(on_main(app,
                                      [] {
                                        HWND main = tsy::testing::own_window_titled(L"Ending main");
                                        HWND update = tsy::testing::own_window_titled(L"Ending update");
                                        return main && update && !::IsWindowVisible(main) && !::IsWindowVisible(update);
                                      }),
                              "windows hidden, loop running");
                       const std::filesystem::path file = tsy::path_from_text(env("TSY_SCENARIO_FILE").value_or(""));
                       const auto opened = shell.open_with_default_handler(file);
                       say("open: " + (opened ? std::string("opened") : opened.error()));
                       const auto shown = shell.show_in_folder(file);
                       say("show in folder: " + (!shown ? shown.error()
                                                 : *shown == tsy::platform::FolderShown::FileSelected
                                                     ? std::string("selected")
                                                     : std::string("folder opened")));
                       app.exit_process(0);
                     });
                   },
               .on_no_display = {},
               .on_second_launch = {},
               .on_main_window_shown = {}},
              {});
  }

  if (mode == "instance") {
    shell.run({.on_ready =
                   [&app] {
                     WindowSpec main{.label = "main", .role = tsy::platform::WindowRole::Main, .page = "index.html", .title = "Instance main", .width = 400,
                                     .height = 300};
                     expect(app.create_window(main, [] { return true; }).has_value(), "create");
                     say("ready");
                   },
               .on_no_display = {},
               .on_second_launch = [](const std::string& result) { say(result); },
               .on_main_window_shown = {}},
              {});
  }

  if (mode == "restart") {
    if (env("TSY_SCENARIO_RESTARTED")) {
      std::string line;
      for (const auto& arg : tsy::platform::program_arguments(argc, argv)) line += (line.empty() ? "[" : " [") + arg + "]";
      FILE* record = ::_wfopen(tsy::platform::widen(env("TSY_SCENARIO_RECORD").value_or("")).c_str(), L"wb");
      if (!record) give_up("no record file");
      std::fputs((line + "\n").c_str(), record);
      std::fclose(record);
      return 0;
    }
    shell.run({.on_ready =
                   [&shell] {
                     // The restarted program inherits it.
                     ::SetEnvironmentVariableW(L"TSY_SCENARIO_RESTARTED", L"1");
                     say("restarting");
                     shell.restart();
                   },
               .on_no_display = {},
               .on_second_launch = {},
               .on_main_window_shown = {}},
              {});
  }

  // Right after an update's restart the old process may still hold the user data.
  engine.refuse_environments(2, HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  app.set_command_handler([](const tsy::platform::CommandCall& call) {
    commands.add(call.window + " " + call.command);
    return std::string(call.command == "ping" ? R"({"echo":"ping"})" : "null");
  });
  shell.run(
      {.on_ready =
           [&app, &engine, &mode] {
             auto menu = app.set_app_menu({.text = "Help",
                                           .items = {{.id = "check-for-updates", .text = "Check for Updates\u2026", .accelerator = ""}},
                                           .description = "Software updates"});
             expect(menu.has_value(), "menu");
             app.set_menu_handler([](const std::string& id) {
               say("menu " + id);
               menu_choices.add(id);
             });
             WindowSpec main{.label = "main", .role = tsy::platform::WindowRole::Main, .page = "index.html", .title = "Scenario main", .width = 800,
                             .height = 600, .min_width = 400, .min_height = 300};
             auto first = app.create_window(main, [] { return true; });
             say("environment attempts " + std::to_string(engine.environment_attempts()));
             WindowSpec update{.label = "update", .page = "update.html", .title = "Scenario update", .width = 440,
                               .height = 340, .resizable = false, .minimizable = false, .centred = true};
             auto second = app.create_window(update, [] {
               say("close handler " + std::to_string(++close_requests) + (keep_update_open ? ": refused" : ": allowed"));
               return !keep_update_open;
             });
             expect(first && second, "create");
             app.spawn([&app, &engine, mode] { drive(app, engine, mode); });
           },
       .on_no_display = {},
       .on_second_launch = {},
       .on_main_window_shown = [] { say("main window shown"); }},
      {.on_run_event =
           [&app, identifier](RunEvent event) {
             say(std::string("run ") + tsy::testing::run_event_name(event));
             if (event == RunEvent::ExitRequested) {
               expect(!app.has_window("update"), "allowed close removes the window");
               const FakeView* view = update_view;
               expect(view && view->closed, "update view closed");
             }
             if (event == RunEvent::Exit) after_exit(app, identifier);
           },
       .on_close_requested = [](const std::string& label) { say("close " + label); }});
}
