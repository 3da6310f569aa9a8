// The window shell's behaviour, written once over a narrow engine: windows by label and role,
// their page policy and page bridge, close requests, the menu and its commands, the second
// launch, main-thread work, tasks and folders. Each platform's engine (gtk/, win32/) makes
// and drives the toolkit's windows and views, implements the hooks below and calls back into
// the core from its events, all on the main thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_shell.h"
#include "platform/shell/page_bridge.h"
#include "platform/shell/page_policy.h"
#include "platform/shell/standard_menu.h"
#include "platform/shell/window_geometry.h"

namespace tsy::platform {

// A window as the core keeps it; each engine derives its own, with the toolkit's window and
// view. Lives from create_window until the engine reports it gone; main thread only.
struct ShellWindow {
  // What the core hands the engine to build the window with.
  struct Start {
    WindowSpec spec;
    std::uint64_t serial;
    CloseRequestHandler on_close_request;
    PagePolicy policy;
  };

  explicit ShellWindow(Start start)
      : spec(std::move(start.spec)),
        serial(start.serial),
        on_close_request(std::move(start.on_close_request)),
        policy(std::move(start.policy)) {}
  virtual ~ShellWindow() = default;
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  bool is_main() const { return spec.role == WindowRole::Main; }
  const std::string& label() const { return spec.label; }

  const WindowSpec spec;
  const std::uint64_t serial;  // tells a window from a later one with the same label
  const CloseRequestHandler on_close_request;
  PagePolicy policy;
  // The main window's last size (logical, page area) and position while neither maximised
  // nor minimised, and whether it is maximised: what the next start restores. The engine
  // keeps it up to date.
  WindowGeometry geometry;
};

class ShellCore : public AppShell {
 public:
  // Window operations: carried out on the main thread (see Shell).
  bool has_window(const std::string& label) override;
  std::expected<void, std::string> create_window(const WindowSpec& spec,
                                                 CloseRequestHandler on_close_request) override;
  void focus_window(const std::string& label) override;
  void request_close(const std::string& label) override;
  void hide_windows() override;
  bool navigate(const std::string& label, const std::string& url) override;
  bool eval(const std::string& label, const std::string& script) override;
  void emit(const std::string& label, const std::string& event, const std::string& json) override;
  std::expected<void, std::string> set_app_menu(const Submenu& extra) override;
  void set_menu_handler(MenuHandler handler) override;
  void set_command_handler(CommandHandler handler) override;

  std::expected<std::filesystem::path, std::string> resource_dir() override;
  std::expected<std::filesystem::path, std::string> app_data_dir() override;
  std::expected<std::filesystem::path, std::string> app_local_data_dir() override;

  void post(std::function<void()> work) override;
  void spawn(std::function<void()> task) override;
  void spawn_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  void cleanup_before_exit() override;

  std::expected<void, std::string> open_with_default_handler(const std::filesystem::path& file) override;
  std::expected<FolderShown, std::string> show_in_folder(const std::filesystem::path& file) override;

 protected:
  // Built on the thread that becomes the main thread. The program's own pages are served
  // from `app_origin`.
  ShellCore(ShellSettings settings, MenuDesktop desktop, std::string app_origin);

  // --- The engine's hooks, all called on the main thread.

  // Whether the program holds the page `name` ("index.html").
  virtual bool has_page(const std::string& name) = 0;
  // Makes the window and its view, loading its page (`start.policy` already follows it), and
  // shows it. The core keeps it from then on.
  virtual std::expected<std::unique_ptr<ShellWindow>, std::string> open_window(
      ShellWindow::Start start, const std::string& page_url) = 0;
  // Sends the window's view to `url`; whether the engine accepted it.
  virtual bool load(ShellWindow& window, const std::string& url) = 0;
  virtual void run_script(ShellWindow& window, const std::string& script) = 0;
  // The address of the document the view shows; empty when none.
  virtual std::string current_url(const ShellWindow& window) = 0;
  // Brings the window to the front (restored when minimised) and gives it the keyboard.
  virtual void present(ShellWindow& window) = 0;
  virtual void hide(ShellWindow& window) = 0;
  // Destroys the window at once; the engine calls window_gone() for it before returning.
  virtual void destroy(ShellWindow& window) = 0;
  // The menu commands that act on the window itself: minimise, maximise, zoom, editing.
  virtual void window_command(ShellWindow& window, MenuCommand command) = 0;
  // The About box, over `window` when given.
  virtual void show_about(ShellWindow* window) = 0;
  // The menu bar (menu()) has changed: show it.
  virtual void menu_changed() = 0;
  // Any thread: asks the main loop to call run_queued_work() soon.
  virtual void wake() = 0;

  // --- For the engine, on the main thread.

  const ShellSettings& settings() const { return settings_; }
  const RunHooks& hooks() const { return hooks_; }
  const std::vector<MenuColumn>& menu() const { return menu_; }

  // Keeps the run hooks and handlers; run() calls it first.
  void keep_run_handlers(RunHooks hooks, RunHandlers handlers);
  void deliver(RunEvent event);
  // The main loop has ended: main-thread calls fail from now on, also those already waiting.
  void loop_ended();
  // Runs the queued main-thread work, in order.
  void run_queued_work();

  ShellWindow* find(const std::string& label);
  // The window `label` if it is still the one numbered `serial`.
  ShellWindow* alive(const std::string& label, std::uint64_t serial);
  ShellWindow* main_window();
  std::vector<std::string> labels() const;
  bool has_windows() const { return !windows_.empty(); }

  // What the window's pages may do over the bridge.
  BridgeRights rights(const WindowSpec& spec) const;
  // The main window's geometry saved by the last start, if any.
  std::optional<WindowGeometry> saved_geometry() const;

  // The window's close button, its menu item or key, or request_close(): runs the window's
  // close-request handler; when it allows the close, saves the main window's geometry,
  // destroys the window and then tells the run handlers.
  void close_requested(std::string label);  // a copy: the window goes meanwhile
  // The engine's window has been destroyed.
  void window_gone(const std::string& label);
  // A chosen menu entry, in `window` (the one that has the keyboard, where the desktop says).
  void menu_chosen(ShellWindow* window, const MenuEntry& entry);
  // A later launch handed itself to this instance.
  void second_launch();
  // A message of the page script in `window`, from the document at `source`; answered from
  // the main loop (the command may close the very window).
  void page_message(ShellWindow& window, std::string_view text, const std::string& source);
  // The page's load started / finished (a failed load too): the kept scripts run then.
  void load_started(ShellWindow& window) { window.policy.load_started(); }
  void load_finished(ShellWindow& window);
  // Runs the script now, or once the page has loaded.
  void evaluate(ShellWindow& window, const std::string& script);

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

 private:
  // Runs `work` on the main thread and returns its result; `fallback` once the main loop has
  // ended (also for callers already waiting when it ends). Callers must hold no lock that
  // main-thread code may take.
  template <class R>
  R on_main(std::function<R()> work, R fallback);

  bool accepts_bridge(const ShellWindow& window);
  std::expected<void, std::string> create_on_main(const WindowSpec& spec,
                                                  CloseRequestHandler on_close_request);
  void answer(const std::string& label, std::uint64_t serial, const bridge::Message& message,
              const std::string& source);
  void save_geometry(const WindowGeometry& geometry) const;

  const ShellSettings settings_;
  const MenuDesktop desktop_;
  const std::string app_origin_;
  const std::thread::id main_thread_;
  // Found once: after an update has replaced the program file, the running one's path no
  // longer names a file.
  const std::expected<std::filesystem::path, std::string> resource_dir_;

  // Main thread only.
  std::map<std::string, std::unique_ptr<ShellWindow>> windows_;
  std::uint64_t serials_ = 0;
  std::vector<MenuColumn> menu_;
  RunHooks hooks_;
  RunHandlers run_handlers_;

  std::mutex handlers_mutex_;
  MenuHandler menu_handler_;
  CommandHandler command_handler_;

  std::mutex dispatch_mutex_;
  std::condition_variable dispatch_cv_;
  std::deque<std::function<void()>> queue_;
  bool loop_ended_ = false;
};

template <class R>
R ShellCore::on_main(std::function<R()> work, R fallback) {
  if (on_main_thread()) {
    {
      std::lock_guard lock(dispatch_mutex_);
      if (loop_ended_) return fallback;
    }
    return work();
  }
  struct Call {
    std::function<R()> work;
    std::optional<R> result;
  };
  auto call = std::make_shared<Call>(Call{std::move(work), std::nullopt});
  {
    std::lock_guard lock(dispatch_mutex_);
    if (loop_ended_) return fallback;
    // Runs on the main thread, which alone ends the loop: the queue is cleared then, so a
    // call whose caller has stopped waiting never runs.
    queue_.push_back([this, call] {
      R value = call->work();
      {
        std::lock_guard lock(dispatch_mutex_);
        call->result.emplace(std::move(value));
      }
      dispatch_cv_.notify_all();
    });
  }
  wake();
  std::unique_lock lock(dispatch_mutex_);
  dispatch_cv_.wait(lock, [&] { return call->result.has_value() || loop_ended_; });
  return call->result ? std::move(*call->result) : fallback;
}

}  // namespace tsy::platform
