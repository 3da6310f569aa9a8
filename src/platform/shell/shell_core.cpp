/*
 * Brings calls from any thread to the main thread, where windows are created, found by label,
 * navigated and closed through the engine's hooks. Work waits in a locked queue that
 * run_queued_work() drains; once the loop has ended, queued work is dropped and window calls
 * return their fallback. Scripts and events pass through the window's page policy, which keeps
 * them until the page has loaded. Page messages are checked, queued and answered from the loop.
 * Closing and answering both look the window up again after running a handler, since the handler
 * may have removed it.
 */
#include "platform/shell/shell_core.h"

#include <algorithm>
#include <cstdio>

#include "platform/shell/desktop_open.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/startup_timeline.h"
#include "platform/thread.h"
#include "util/path_text.h"
#include "util/url.h"

namespace tsy::platform {

// The menu is built from desktop_ and settings_, which the class declares before menu_ and so
// initialises first; keep that order. The null pointer means no extra submenu until set_app_menu()
// supplies one.
ShellCore::ShellCore(ShellSettings settings, MenuDesktop desktop, std::string app_origin)
    : settings_(std::move(settings)),
      desktop_(desktop),
      app_origin_(std::move(app_origin)),
      main_thread_(std::this_thread::get_id()),
      resource_dir_(executable_dir()),
      menu_(menu_bar(desktop_, settings_.product_name, nullptr)) {}

bool ShellCore::has_window(const std::string& label) {
  return on_main<bool>([&] { return find(label) != nullptr; }, false);
}

std::expected<void, std::string> ShellCore::create_window(const WindowSpec& spec,
                                                          CloseRequestHandler on_close_request) {
  using Result = std::expected<void, std::string>;
  // The work can refer to the caller's arguments because on_main() keeps the caller waiting until
  // it has run. If the loop ends first, the queue is cleared and the work never starts.
  return on_main<Result>([&] { return create_on_main(spec, std::move(on_close_request)); },
                         std::unexpected(std::string("the event loop has ended")));
}

void ShellCore::focus_window(const std::string& label) {
  // on_main() has to store a result, so an operation with nothing to report returns a bool that is
  // dropped here.
  on_main<bool>(
      [&] {
        ShellWindow* window = find(label);
        if (window) present(*window);
        return window != nullptr;
      },
      false);
}

void ShellCore::request_close(const std::string& label) {
  on_main<bool>(
      [&] {
        close_requested(label);
        return true;
      },
      false);
}

void ShellCore::hide_windows() {
  on_main<bool>(
      [&] {
        // This walks the live map, so hide() must not remove windows from it, as destroy() does
        // through window_gone().
        for (const auto& [label, window] : windows_) hide(*window);
        return true;
      },
      false);
}

bool ShellCore::navigate(const std::string& label, const std::string& url) {
  return on_main<bool>(
      [&] {
        ShellWindow* window = find(label);
        if (!window || !Url::parse(url)) return false;
        // The policy must learn of the load before the engine starts it; otherwise the engine's
        // navigation event would be judged against the page being left.
        window->policy.shell_loads(url);
        if (window->is_main()) mark_startup("navigation-requested");
        return load(*window, url);
      },
      false);
}

bool ShellCore::eval(const std::string& label, const std::string& script) {
  return on_main<bool>(
      [&] {
        ShellWindow* window = find(label);
        if (window) evaluate(*window, script);
        // True means that the window exists; the script itself may still be waiting for the page
        // to load.
        return window != nullptr;
      },
      false);
}

void ShellCore::emit(const std::string& label, const std::string& event, const std::string& json) {
  on_main<bool>(
      [&] {
        ShellWindow* window = find(label);
        // While the bridge is closed, as on a backend page, an event is dropped and not kept for
        // later. With the bridge open but the page still loading, evaluate() keeps it.
        if (!window || !accepts_bridge(*window)) return false;
        evaluate(*window, bridge::emit_script(event, json));
        return true;
      },
      false);
}

std::expected<void, std::string> ShellCore::set_app_menu(const Submenu& extra) {
  using Result = std::expected<void, std::string>;
  return on_main<Result>(
      [&]() -> Result {
        // Checked before menu_ is replaced, so a rejected submenu leaves the present menu bar in
        // place.
        if (auto checked = check_submenu(extra); !checked) return checked;
        menu_ = menu_bar(desktop_, settings_.product_name, &extra);
        menu_changed();
        return {};
      },
      std::unexpected(std::string("the event loop has ended")));
}

void ShellCore::set_menu_handler(MenuHandler handler) {
  // Users of the handlers copy them under this lock and call them after releasing it, so a handler
  // may itself set a new one.
  std::lock_guard lock(handlers_mutex_);
  menu_handler_ = std::move(handler);
}

void ShellCore::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  command_handler_ = std::move(handler);
}

std::expected<std::filesystem::path, std::string> ShellCore::resource_dir() { return resource_dir_; }

std::expected<std::filesystem::path, std::string> ShellCore::app_data_dir() {
  auto folder = roaming_data_folder();
  if (!folder) return folder;
  return *folder / path_from_text(settings_.identifier);
}

std::expected<std::filesystem::path, std::string> ShellCore::app_local_data_dir() {
  auto folder = local_data_folder();
  if (!folder) return folder;
  return *folder / path_from_text(settings_.identifier);
}

// Work posted after the loop has ended is dropped without notice. wake() is called outside the
// lock, so the main thread can take the queue's lock at once.
void ShellCore::post(std::function<void()> work) {
  {
    std::lock_guard lock(dispatch_mutex_);
    if (loop_ended_) return;
    queue_.push_back(std::move(work));
  }
  wake();
}

void ShellCore::spawn(std::function<void()> task) { spawn_detached(std::move(task)); }

void ShellCore::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
  spawn_detached_after(delay, std::move(task));
}

// A null stream makes fflush() write out every open output stream.
void ShellCore::cleanup_before_exit() { std::fflush(nullptr); }

std::expected<void, std::string> ShellCore::open_with_default_handler(const std::filesystem::path& file) {
  return open_with_desktop(file);
}

std::expected<FolderShown, std::string> ShellCore::show_in_folder(const std::filesystem::path& file) {
  return show_in_file_manager(file);
}

void ShellCore::keep_run_handlers(RunHooks hooks, RunHandlers handlers) {
  hooks_ = std::move(hooks);
  run_handlers_ = std::move(handlers);
}

void ShellCore::deliver(RunEvent event) {
  if (run_handlers_.on_run_event) run_handlers_.on_run_event(event);
}

// The flag and the queue change under one lock, so no work can slip in between. The notification
// releases callers blocked in on_main(), which then return their fallback.
void ShellCore::loop_ended() {
  {
    std::lock_guard lock(dispatch_mutex_);
    loop_ended_ = true;
    queue_.clear();
  }
  dispatch_cv_.notify_all();
}

// The lock is released while each piece of work runs, because the work may post more or call
// on_main(). Work added meanwhile runs in the same pass, and work that ends the loop stops the
// rest.
void ShellCore::run_queued_work() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(dispatch_mutex_);
      if (loop_ended_ || queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

ShellWindow* ShellCore::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// If window 3 labelled "main" has gone and a new "main" is number 4, asking for number 3 gives
// null.
ShellWindow* ShellCore::alive(const std::string& label, std::uint64_t serial) {
  ShellWindow* window = find(label);
  return window && window->serial == serial ? window : nullptr;
}

ShellWindow* ShellCore::main_window() {
  for (const auto& [label, window] : windows_) {
    if (window->is_main()) return window.get();
  }
  return nullptr;
}

std::vector<std::string> ShellCore::labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

// The limited list wins when a label appears in both settings. A window in neither gets no bridge.
BridgeRights ShellCore::rights(const WindowSpec& spec) const {
  // A window with a list of allowed commands gets the bridge for those alone.
  if (auto limited = settings_.limited_bridge_windows.find(spec.label);
      limited != settings_.limited_bridge_windows.end()) {
    return {.bridge = true, .allowed_commands = limited->second};
  }
  return {.bridge = std::ranges::find(settings_.bridge_windows, spec.label) != settings_.bridge_windows.end(),
          .allowed_commands = std::nullopt};
}

std::optional<WindowGeometry> ShellCore::saved_geometry() const {
  const auto file = window_state_file(settings_.identifier);
  return file ? load_window_geometry(*file) : std::nullopt;
}

void ShellCore::save_geometry(const WindowGeometry& geometry) const {
  auto file = window_state_file(settings_.identifier);
  // A missing folder and a failed write end in the same message; neither stops the window from
  // closing.
  auto saved = file ? save_window_geometry(*file, geometry) : std::unexpected(file.error());
  if (!saved) write_stderr("saving the window geometry failed: " + saved.error() + "\n");
}

std::expected<void, std::string> ShellCore::create_on_main(const WindowSpec& spec,
                                                           CloseRequestHandler on_close_request) {
  if (find(spec.label)) return std::unexpected("a window labelled " + spec.label + " already exists");
  if (!has_page(spec.page)) return std::unexpected("no embedded page named " + spec.page);
  const std::string page_url = app_origin_ + "/" + spec.page;
  ShellWindow::Start start{.spec = spec,
                           .serial = ++serials_,
                           .on_close_request = std::move(on_close_request),
                           .policy = PagePolicy(app_origin_, rights(spec))};
  // Must come before open_window(), which starts loading the page: the policy has to recognise
  // that first navigation as the shell's own.
  start.policy.shell_loads(page_url);
  auto window = open_window(std::move(start), page_url);
  if (!window) return std::unexpected(window.error());
  const bool is_main = (*window)->is_main();
  // Until this point find() does not know the window, so a failed open leaves nothing to undo in
  // the map.
  windows_.emplace(spec.label, std::move(*window));
  if (is_main) mark_startup("window-created");
  return {};
}

void ShellCore::close_requested(std::string label) {
  ShellWindow* window = find(label);
  if (!window) return;
  // A copy, because the handler may destroy the window that holds the original.
  CloseRequestHandler handler = window->on_close_request;
  if (handler && !handler()) return;
  window = find(label);
  if (!window) return;
  // The geometry lives in the window, so it is saved before destroy(). A width of zero is not
  // written and leaves the earlier saved geometry alone.
  if (window->is_main() && window->geometry.width > 0) save_geometry(window->geometry);
  // The window goes first, so that whatever the run handlers wait for (a backend given time
  // to save) happens after the user has seen it close.
  destroy(*window);
  if (run_handlers_.on_close_requested) run_handlers_.on_close_requested(label);
}

// Erasing the entry deletes the window object, so pointers and references to it end here.
void ShellCore::window_gone(const std::string& label) { windows_.erase(label); }

void ShellCore::menu_chosen(ShellWindow* window, const MenuEntry& entry) {
  switch (entry.command) {
    case MenuCommand::CloseWindow:
      if (window) close_requested(window->label());
      return;
    case MenuCommand::Quit:
      // labels() returns a copy, since each close erases from windows_. A window whose handler
      // refuses stays open, and the others are still asked.
      for (const auto& label : labels()) close_requested(label);
      return;
    case MenuCommand::About:
      show_about(window);
      return;
    case MenuCommand::Program: {
      MenuHandler handler;
      {
        std::lock_guard lock(handlers_mutex_);
        handler = menu_handler_;
      }
      if (handler) handler(entry.program_id);
      return;
    }
    default:
      if (window) window_command(*window, entry.command);
      return;
  }
}

void ShellCore::second_launch() {
  ShellWindow* main = main_window();
  if (main) present(*main);
  if (hooks_.on_second_launch) {
    hooks_.on_second_launch(main ? "second launch: main window raised" : "second launch: no main window");
  }
}

void ShellCore::page_message(ShellWindow& window, std::string_view text, const std::string& source) {
  auto message = bridge::parse_message(text);
  // The bridge is checked before queueing, so messages from other pages take no place in the
  // queue.
  if (!message || !window.policy.bridge_open(source)) return;
  // Label and serial are captured in place of the window, which may be gone by the time the work
  // runs.
  post([this, label = window.label(), serial = window.serial, message = std::move(*message), source] {
    answer(label, serial, message, source);
  });
}

void ShellCore::answer(const std::string& label, std::uint64_t serial, const bridge::Message& message,
                       const std::string& source) {
  ShellWindow* window = alive(label, serial);
  if (!window) return;
  CommandHandler handler;
  {
    std::lock_guard lock(handlers_mutex_);
    handler = command_handler_;
  }
  auto script = window->policy.answer(message, source, label, settings_.version, handler);
  // The command may have closed or navigated the window.
  window = alive(label, serial);
  // The page showing now decides, not the message's source, so an answer does not reach a page the
  // window has since moved to.
  if (script && window && accepts_bridge(*window)) evaluate(*window, *script);
}

void ShellCore::load_finished(ShellWindow& window) {
  // The policy already counts the page as loaded here, so a script asked for while these run is
  // not queued again.
  for (const auto& script : window.policy.load_finished()) run_script(window, script);
}

void ShellCore::evaluate(ShellWindow& window, const std::string& script) {
  if (auto now = window.policy.run_or_keep(script)) run_script(window, *now);
}

bool ShellCore::accepts_bridge(const ShellWindow& window) {
  return window.policy.bridge_open(current_url(window));
}

}  // namespace tsy::platform
