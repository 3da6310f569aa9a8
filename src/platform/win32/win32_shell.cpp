#include "platform/win32/win32_shell.h"

#include <dwmapi.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/launcher.h"
#include "platform/page_bridge.h"
#include "platform/page_policy.h"
#include "platform/startup_timeline.h"
#include "platform/thread.h"
#include "platform/unique_handle.h"
#include "platform/win32/com.h"
#include "platform/win32/menu_bar.h"
#include "platform/window_geometry.h"
#include "platform/windows_text.h"
#include "util/path_text.h"
#include "util/url.h"

namespace tsy::platform::win32 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// To the shell's message-only window: run the queued main-thread work; a later launch
// handing itself to this instance.
constexpr UINT kRunWork = WM_APP + 1;
constexpr UINT kSecondLaunch = WM_APP + 2;
constexpr wchar_t kMessageWindowClass[] = L"TsyShellMessages";
constexpr wchar_t kWindowClass[] = L"TsyShellWindow";
// The program's icon: icon resource 1 of the executable (tsy-desktop.rc).
constexpr WORD kIconResource = 1;
constexpr int kLogicalDpi = 96;
// Not yet in mingw-w64's dwmapi.h (Windows 10 20H1 and later).
constexpr DWORD kUseImmersiveDarkMode = 20;

// Right after an update's restart the old process may still hold the user-data folder with
// other options; the engine then refuses with ERROR_INVALID_STATE until it has gone.
constexpr auto kEnvironmentRetryBound = 15s;
constexpr auto kEnvironmentRetryPause = 250ms;
// How long one creation of the environment may take before the shell gives up on it.
constexpr auto kEnvironmentAnswerBound = 30s;
// How long a later launch looks for the running instance's message window.
constexpr auto kInstanceSearchBound = 5s;

constexpr const char* kRuntimeDownloadPage = "https://developer.microsoft.com/microsoft-edge/webview2/";

#ifdef NDEBUG
constexpr bool kDeveloperTools = false;
#else
constexpr bool kDeveloperTools = true;
#endif

[[noreturn]] void end_process(int status) {
  // Background tasks may still run: nothing of the process's shared state is torn down.
  std::fflush(nullptr);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

std::string hresult_text(HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  return windows_message(static_cast<DWORD>(result)) + " (HRESULT " + code + ")";
}

// A string the engine allocated, as UTF-8; empty when the getter fails.
template <class Getter>
std::string take_string(Getter&& get) {
  LPWSTR raw = nullptr;
  if (FAILED(get(&raw)) || !raw) return {};
  std::string text = narrow(raw);
  ::CoTaskMemFree(raw);
  return text;
}

// Writes to the console the program was started from: a GUI program has standard handles
// only when they were handed to it.
void write_console(DWORD which, std::string_view text) {
  HANDLE handle = ::GetStdHandle(which);
  if ((handle == nullptr || handle == INVALID_HANDLE_VALUE) && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
    handle = ::GetStdHandle(which);
  }
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// A page compiled into the program as an RCDATA resource named after it (ui/CMakeLists.txt).
std::optional<std::span<const char>> find_page(const std::string& name) {
  HMODULE program = ::GetModuleHandleW(nullptr);
  HRSRC found = ::FindResourceW(program, widen(name).c_str(), MAKEINTRESOURCEW(10));  // RT_RCDATA
  HGLOBAL loaded = found ? ::LoadResource(program, found) : nullptr;
  const void* bytes = loaded ? ::LockResource(loaded) : nullptr;
  if (!bytes) return std::nullopt;
  return std::span<const char>(static_cast<const char*>(bytes), ::SizeofResource(program, found));
}

int scaled(int logical, UINT dpi) { return ::MulDiv(logical, static_cast<int>(dpi), kLogicalDpi); }
int unscaled(int physical, UINT dpi) { return ::MulDiv(physical, kLogicalDpi, static_cast<int>(dpi)); }

bool system_uses_dark_mode() {
  DWORD light = 1, size = sizeof light;
  const LSTATUS read = ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                      L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
  return read == ERROR_SUCCESS && light == 0;
}

void follow_system_theme(HWND window) {
  const BOOL dark = system_uses_dark_mode();
  ::DwmSetWindowAttribute(window, kUseImmersiveDarkMode, &dark, sizeof dark);
}

class Win32Shell;

// A window and its page view. Lives from create_window until the window is destroyed; main
// thread only.
struct Window {
  Win32Shell* shell = nullptr;
  std::string label;
  std::uint64_t serial = 0;  // tells a window from a later one with the same label
  bool is_main = false;
  WindowSpec spec;
  CloseRequestHandler on_close_request;
  PagePolicy policy;
  HWND hwnd = nullptr;
  ComPtr<ICoreWebView2Controller> controller{};
  ComPtr<ICoreWebView2> view{};
  // A navigation asked for before the view existed.
  std::optional<std::string> waiting_url{};
  // The next navigation the engine starts is the shell's own; then its id (redirects keep it).
  bool shell_navigation_due = false;
  std::optional<UINT64> shell_navigation{};
  // The navigation whose completion releases the scripts the page policy keeps.
  std::optional<UINT64> loading{};
  // The main window's last size (logical, page area) and position while neither maximised
  // nor minimised, and whether it is maximised: what the next start restores.
  WindowGeometry geometry;
  bool painted = false;
};

class Win32Shell final : public AppShell {
 public:
  Win32Shell(ShellSettings settings, std::vector<std::string> args, ShellParts parts)
      : settings_(std::move(settings)),
        args_(std::move(args)),
        parts_(std::move(parts)),
        main_thread_(std::this_thread::get_id()),
        menu_(*MenuBar::make(settings_.product_name, nullptr)) {
    // WebView2 lives in a single-threaded apartment on the thread that runs the windows.
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    register_classes();
    // Exists from now on, so that work posted before the loop runs waits in its queue.
    message_window_ = ::CreateWindowExW(0, kMessageWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        ::GetModuleHandleW(nullptr), this);
  }

  [[noreturn]] void run(RunHooks hooks, RunHandlers handlers) override {
    hooks_ = std::move(hooks);
    run_handlers_ = std::move(handlers);
    read_command_line();
    become_instance();
    if (hooks_.on_ready) hooks_.on_ready();
    deliver(RunEvent::Ready);
    loop_running_ = true;
    if (windows_.empty()) {
      ::PostQuitMessage(0);
    } else {
      ::PostMessageW(message_window_, kRunWork, 0, 0);
    }
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      if (translate_accelerator(message)) continue;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    {
      std::lock_guard lock(dispatch_mutex_);
      loop_ended_ = true;
      queue_.clear();
    }
    dispatch_cv_.notify_all();
    deliver(RunEvent::Exit);
    end_process(0);
  }

  bool has_window(const std::string& label) override {
    return on_main<bool>([&] { return find(label) != nullptr; }, false);
  }

  std::expected<void, std::string> create_window(const WindowSpec& spec,
                                                 CloseRequestHandler on_close_request) override {
    using Result = std::expected<void, std::string>;
    return on_main<Result>([&] { return create_on_main(spec, on_close_request); },
                           std::unexpected(std::string("the event loop has ended")));
  }

  void focus_window(const std::string& label) override {
    on_main<bool>(
        [&] {
          Window* window = find(label);
          if (window) raise(*window);
          return window != nullptr;
        },
        false);
  }

  void request_close(const std::string& label) override {
    on_main<bool>(
        [&] {
          close_requested(label);
          return true;
        },
        false);
  }

  void hide_windows() override {
    on_main<bool>(
        [&] {
          for (const auto& [label, window] : windows_) ::ShowWindow(window->hwnd, SW_HIDE);
          return true;
        },
        false);
  }

  bool navigate(const std::string& label, const std::string& url) override {
    return on_main<bool>(
        [&] {
          Window* window = find(label);
          if (!window || !Url::parse(url)) return false;
          window->policy.shell_loads(url);
          if (window->is_main) mark_startup("navigation-requested");
          return load(*window, url);
        },
        false);
  }

  bool eval(const std::string& label, const std::string& script) override {
    return on_main<bool>(
        [&] {
          Window* window = find(label);
          if (window) evaluate(*window, script);
          return window != nullptr;
        },
        false);
  }

  void emit(const std::string& label, const std::string& event, const std::string& json) override {
    on_main<bool>(
        [&] {
          Window* window = find(label);
          if (!window || !accepts_bridge(*window)) return false;
          evaluate(*window, bridge::emit_script(event, json));
          return true;
        },
        false);
  }

  std::expected<void, std::string> set_app_menu(const Submenu& extra) override {
    using Result = std::expected<void, std::string>;
    return on_main<Result>([&] { return set_menu_on_main(extra); },
                           std::unexpected(std::string("the event loop has ended")));
  }

  void set_menu_handler(MenuHandler handler) override {
    std::lock_guard lock(handlers_mutex_);
    menu_handler_ = std::move(handler);
  }

  void set_command_handler(CommandHandler handler) override {
    std::lock_guard lock(handlers_mutex_);
    command_handler_ = std::move(handler);
  }

  std::expected<std::filesystem::path, std::string> resource_dir() override { return executable_dir(); }

  std::expected<std::filesystem::path, std::string> app_data_dir() override {
    auto folder = roaming_data_folder();
    if (!folder) return folder;
    return *folder / path_from_text(settings_.identifier);
  }

  std::expected<std::filesystem::path, std::string> app_local_data_dir() override {
    auto folder = local_data_folder();
    if (!folder) return folder;
    return *folder / path_from_text(settings_.identifier);
  }

  void post(std::function<void()> work) override {
    {
      std::lock_guard lock(dispatch_mutex_);
      if (loop_ended_) return;
      queue_.push_back(std::move(work));
    }
    ::PostMessageW(message_window_, kRunWork, 0, 0);
  }

  void spawn(std::function<void()> task) override { spawn_detached(std::move(task)); }

  void spawn_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    spawn_detached_after(delay, std::move(task));
  }

  [[noreturn]] void restart() override {
    auto program = executable_path();
    if (!program) {
      cleanup_before_exit();
      write_stderr("restart failed: " + program.error() + "\n");
      end_process(0);
    }
    // The program file found at the path it was started from (after an update, the new
    // version), with the same arguments.
    std::vector<std::string> argv{path_argument(*program)};
    argv.insert(argv.end(), args_.begin(), args_.end());
    start_in_place(argv);
  }

  [[noreturn]] void hand_over(const std::vector<std::string>& argv) override { start_in_place(argv); }

  void cleanup_before_exit() override { std::fflush(nullptr); }

  std::expected<void, std::string> open_with_default_handler(const std::filesystem::path& file) override {
    // The shell's verbs may use COM; a background task has not set it up.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.nShow = SW_SHOWNORMAL;
    const bool opened = ::ShellExecuteExW(&info);
    // No program for the type is told by the result code (Wine's last error says otherwise).
    const DWORD error = !opened && reinterpret_cast<INT_PTR>(info.hInstApp) == SE_ERR_NOASSOC ? ERROR_NO_ASSOCIATION
                                                                                             : ::GetLastError();
    if (SUCCEEDED(com)) ::CoUninitialize();
    if (opened) return {};
    return std::unexpected(windows_error_text(error));
  }

  std::expected<FolderShown, std::string> show_in_folder(const std::filesystem::path& file) override {
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    PIDLIST_ABSOLUTE item = nullptr;
    HRESULT result = ::SHParseDisplayName(file.c_str(), nullptr, &item, 0, nullptr);
    if (SUCCEEDED(result)) {
      // One absolute item and no children: its folder opens with the item selected. S_OK
      // alone says it did (Wine's stub answers S_FALSE).
      result = ::SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
      ::CoTaskMemFree(item);
    }
    std::expected<FolderShown, std::string> shown = FolderShown::FileSelected;
    if (result != S_OK) {
      auto opened = open_with_default_handler(file.parent_path());
      if (opened) {
        shown = FolderShown::FolderOpened;
      } else {
        shown = std::unexpected(hresult_text(result) + "; opening the folder: " + opened.error());
      }
    }
    if (SUCCEEDED(com)) ::CoUninitialize();
    return shown;
  }

  [[noreturn]] void exit_process(int status) override { end_process(status); }

 private:
  // The command line, read as GLib's option parser reads it on Linux: --version and --help
  // answer and other options are refused; plain arguments ("-" too, and all after "--") are
  // the program's own, passed on at the restart and to an installer.
  void read_command_line() {
    bool help = false, version = false;
    for (const std::string& arg : args_) {
      if (arg == "--") break;
      if (arg == "--help" || arg == "-h" || arg == "-?") {
        help = true;
      } else if (arg == "--version") {
        version = true;
      } else if (arg.starts_with("-") && arg != "-") {
        write_console(STD_ERROR_HANDLE, settings_.program_name + ": unknown option " + arg + "\nRun \"" +
                                            settings_.program_name + " --help\" to see the options.\n");
        end_process(kUsageStatus);
      }
    }
    if (help) {
      write_console(STD_OUTPUT_HANDLE, "Usage:\n  " + settings_.program_name + " [OPTION...]\n\n" +
                                           settings_.description +
                                           "\n\nOptions:\n  -h, --help     Show the options and exit\n"
                                           "  --version      Print the program's name and version and exit\n");
      end_process(0);
    }
    if (version) {
      write_console(STD_OUTPUT_HANDLE, settings_.program_name + " " + settings_.version + "\n");
      end_process(0);
    }
  }

  // One instance per session: the first start owns a named mutex; a later one finds the
  // first one's message window (named after the identifier), lets it take the foreground,
  // tells it and ends.
  void become_instance() {
    if (take_instance()) return;
    // The first start may not have named its window yet, or is ending: then the mutex goes
    // with it, and this start takes its place.
    const auto deadline = Clock::now() + kInstanceSearchBound;
    for (;;) {
      if (take_instance()) return;
      HWND running = ::FindWindowExW(HWND_MESSAGE, nullptr, kMessageWindowClass, widen(settings_.identifier).c_str());
      if (running) {
        DWORD process = 0;
        ::GetWindowThreadProcessId(running, &process);
        ::AllowSetForegroundWindow(process);
        ::PostMessageW(running, kSecondLaunch, 0, 0);
        end_process(0);
      }
      if (Clock::now() >= deadline) break;
      ::Sleep(50);
    }
    write_stderr(settings_.program_name + ": another instance runs but does not answer\n");
    end_process(0);
  }

  // Whether this start is the instance: the named mutex is new. A handle to the existing one
  // is not kept, or it would keep the mutex after its first owner has ended.
  bool take_instance() {
    UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, (L"Local\\" + widen(settings_.identifier)).c_str()));
    if (!mutex || ::GetLastError() == ERROR_ALREADY_EXISTS) return false;
    instance_ = std::move(mutex);
    ::SetWindowTextW(message_window_, widen(settings_.identifier).c_str());
    return true;
  }

  // The restart's program must find the instance free, or it would hand itself to this
  // ending process.
  void release_instance() {
    ::SetWindowTextW(message_window_, L"");
    instance_.reset();
  }

  // Runs the pre-exit cleanup, gives up the instance, starts `argv` detached from this
  // process (also from a job that would end it with us, where the job allows) and ends.
  [[noreturn]] void start_in_place(const std::vector<std::string>& argv) {
    cleanup_before_exit();
    release_instance();
    const std::wstring program = widen(argv.at(0));
    std::wstring command_line = widen(windows_command_line(argv));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    bool started = false;
    for (DWORD flags : {static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB), DWORD{0}}) {
      started = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                                 &startup, &process);
      if (started || ::GetLastError() != ERROR_ACCESS_DENIED) break;
    }
    if (started) {
      ::CloseHandle(process.hThread);
      ::CloseHandle(process.hProcess);
    } else {
      write_stderr("restart failed: " + windows_error_text(::GetLastError()) + "\n");
    }
    end_process(0);
  }

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  bool loop_ended() {
    std::lock_guard lock(dispatch_mutex_);
    return loop_ended_;
  }

  // Runs `work` on the main thread and returns its result; `fallback` once the main loop has
  // ended (also for callers already waiting when it ends). Callers must hold no lock that
  // main-thread code may take.
  template <class R>
  R on_main(std::function<R()> work, R fallback) {
    if (on_main_thread()) return loop_ended() ? fallback : work();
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
    ::PostMessageW(message_window_, kRunWork, 0, 0);
    std::unique_lock lock(dispatch_mutex_);
    dispatch_cv_.wait(lock, [&] { return call->result.has_value() || loop_ended_; });
    return call->result ? std::move(*call->result) : fallback;
  }

  // The queued main-thread work, in order. Held back until the ready handler has returned
  // and while the shell waits for the engine in a loop of its own.
  void run_queued_work() {
    if (!loop_running_ || waiting_for_engine_) return;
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

  Window* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  // The window `label` if it is still the one numbered `serial`.
  Window* alive(const std::string& label, std::uint64_t serial) {
    Window* window = find(label);
    return window && window->serial == serial ? window : nullptr;
  }

  // A window with a list of allowed commands gets the bridge for those alone.
  BridgeRights rights(const std::string& label) const {
    if (auto limited = settings_.limited_bridge_windows.find(label); limited != settings_.limited_bridge_windows.end()) {
      return {.bridge = true, .allowed_commands = limited->second};
    }
    return {.bridge = std::ranges::find(settings_.bridge_windows, label) != settings_.bridge_windows.end(),
            .allowed_commands = std::nullopt};
  }

  static std::string current_url(const Window& window) {
    if (!window.view) return {};
    return take_string([&](LPWSTR* uri) { return window.view->get_Source(uri); });
  }

  static bool accepts_bridge(const Window& window) { return window.policy.bridge_open(current_url(window)); }

  static void evaluate(Window& window, const std::string& script) {
    if (auto now = window.policy.run_or_keep(script)) run_script(window, *now);
  }

  static void run_script(Window& window, const std::string& script) {
    if (window.view) window.view->ExecuteScript(widen(script).c_str(), nullptr);
  }

  // Sends the window's view to `url`, now or once the view exists.
  static bool load(Window& window, const std::string& url) {
    if (!window.view) {
      window.waiting_url = url;
      return true;
    }
    window.shell_navigation_due = true;
    if (SUCCEEDED(window.view->Navigate(widen(url).c_str()))) return true;
    window.shell_navigation_due = false;
    return false;
  }

  void deliver(RunEvent event) {
    if (run_handlers_.on_run_event) run_handlers_.on_run_event(event);
  }

  static void raise(Window& window) {
    if (::IsIconic(window.hwnd)) ::ShowWindow(window.hwnd, SW_RESTORE);
    ::SetForegroundWindow(window.hwnd);
    ::SetFocus(window.hwnd);
  }

  // Keys of the menu bar's accelerators, for the main window and what it holds.
  bool translate_accelerator(MSG& message) {
    Window* main = find(settings_.main_window);
    if (!main || !menu_.accelerators()) return false;
    if (message.hwnd != main->hwnd && !::IsChild(main->hwnd, message.hwnd)) return false;
    return ::TranslateAcceleratorW(main->hwnd, menu_.accelerators(), &message) != 0;
  }

  // Pumps messages until `done` holds or `bound` has passed. Queued work waits meanwhile: it
  // may call into the window being created.
  void wait_for_engine(const std::function<bool()>& done, Clock::duration bound) {
    const bool was_waiting = std::exchange(waiting_for_engine_, true);
    const auto deadline = Clock::now() + bound;
    bool quit = false;
    int quit_status = 0;
    while (!done() && !quit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      MSG message;
      while (!done() && ::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
          quit = true;
          quit_status = static_cast<int>(message.wParam);
          break;
        }
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
      }
    }
    waiting_for_engine_ = was_waiting;
    if (quit) ::PostQuitMessage(quit_status);
    ::PostMessageW(message_window_, kRunWork, 0, 0);
  }

  // The process's one WebView2 environment, its user data in the local data folder.
  std::expected<void, std::string> ensure_environment() {
    if (environment_) return {};
    if (auto version = parts_.engine.runtime_version(); !version) {
      show_missing_runtime();
      return std::unexpected("the Microsoft Edge WebView2 Runtime is not installed: " + hresult_text(version.error()));
    }
    auto local = local_data_folder();
    if (!local) return std::unexpected("no local data folder for the WebView2 user data: " + local.error());
    const std::filesystem::path folder = *local / path_from_text(settings_.identifier) / L"WebView2";
    const auto deadline = Clock::now() + kEnvironmentRetryBound;
    for (;;) {
      const HRESULT result = create_environment(folder);
      if (SUCCEEDED(result)) return {};
      if (result != HRESULT_FROM_WIN32(ERROR_INVALID_STATE)) {
        return std::unexpected("creating the WebView2 environment failed: " + hresult_text(result));
      }
      if (Clock::now() >= deadline) {
        return std::unexpected("the WebView2 user-data folder " + path_text(folder) +
                               " is still held by another process with other options after " +
                               std::to_string(std::chrono::seconds(kEnvironmentRetryBound).count()) +
                               " s: " + hresult_text(result));
      }
      const auto pause_until = Clock::now() + kEnvironmentRetryPause;
      wait_for_engine([&] { return Clock::now() >= pause_until; }, kEnvironmentRetryPause);
    }
  }

  HRESULT create_environment(const std::filesystem::path& folder) {
    struct Answer {
      bool given = false;
      HRESULT result = E_FAIL;
      ComPtr<ICoreWebView2Environment> environment;
    };
    auto answer = std::make_shared<Answer>();
    auto done = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [answer](HRESULT result, ICoreWebView2Environment* environment) {
          answer->given = true;
          answer->result = SUCCEEDED(result) && !environment ? E_POINTER : result;
          answer->environment = environment;
          return S_OK;
        });
    const HRESULT started = parts_.engine.create_environment(folder.native(), done.Get());
    if (FAILED(started)) return started;
    wait_for_engine([&] { return answer->given; }, kEnvironmentAnswerBound);
    if (!answer->given) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    environment_ = answer->environment;
    return answer->result;
  }

  void show_missing_runtime() {
    const std::string text = settings_.product_name +
                             " shows its windows with the Microsoft Edge WebView2 Runtime, which is not installed "
                             "on this computer.\n\nInstall the Evergreen WebView2 Runtime from Microsoft's download "
                             "page, then start " +
                             settings_.product_name + " again:\n\n" + kRuntimeDownloadPage;
    ::MessageBoxW(nullptr, widen(text).c_str(), widen(settings_.product_name).c_str(),
                  MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  }

  DWORD window_style(const WindowSpec& spec) const {
    if (spec.label == settings_.main_window) {
      DWORD style = WS_OVERLAPPEDWINDOW;
      if (!spec.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
      if (!spec.minimizable) style &= ~WS_MINIMIZEBOX;
      return style;
    }
    // The program's other windows are dialogs: no menu bar, and only what their WindowSpec allows.
    DWORD style = WS_CAPTION | WS_SYSMENU;
    if (spec.resizable) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
    if (spec.minimizable) style |= WS_MINIMIZEBOX;
    return style;
  }

  std::expected<void, std::string> create_on_main(const WindowSpec& spec, const CloseRequestHandler& handler) {
    if (find(spec.label)) return std::unexpected("a window labelled " + spec.label + " already exists");
    if (!find_page(spec.page)) return std::unexpected("no embedded page named " + spec.page);
    if (auto ready = ensure_environment(); !ready) return ready;

    const bool is_main = spec.label == settings_.main_window;
    auto window = std::unique_ptr<Window>(new Window{.shell = this,
                                                     .label = spec.label,
                                                     .serial = ++serials_,
                                                     .is_main = is_main,
                                                     .spec = spec,
                                                     .on_close_request = handler,
                                                     .policy = PagePolicy(kAppOrigin, rights(spec.label)),
                                                     .geometry = {}});
    const DWORD style = window_style(spec), ex_style = is_main ? 0 : WS_EX_DLGMODALFRAME;
    // Made hidden, then sized for the DPI of the monitor it is on. No window is owned by
    // another: an owned one would go with its owner without its close handler being asked,
    // and would have no taskbar button of its own.
    HWND hwnd = ::CreateWindowExW(ex_style, kWindowClass, widen(spec.title).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, ::GetModuleHandleW(nullptr),
                                  window.get());
    if (!hwnd) return std::unexpected("creating the window failed: " + windows_error_text(::GetLastError()));
    window->hwnd = hwnd;
    Window* raw = window.get();
    windows_.emplace(spec.label, std::move(window));
    if (is_main) ::SetMenu(hwnd, menu_.build());
    follow_system_theme(hwnd);
    const bool maximized = place(*raw);

    const std::string url = std::string(kAppOrigin) + "/" + spec.page;
    raw->policy.shell_loads(url);
    load(*raw, url);
    const std::string label = raw->label;
    const std::uint64_t serial = raw->serial;
    environment_->CreateCoreWebView2Controller(
        hwnd, callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                  [this, label, serial](HRESULT result, ICoreWebView2Controller* controller) {
                    view_created(label, serial, result, controller);
                    return S_OK;
                  })
                  .Get());

    ::ShowWindow(hwnd, maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
    ::SetForegroundWindow(hwnd);
    if (is_main) mark_startup("window-created");
    return {};
  }

  // Sizes and places a new window for its monitor's DPI: the main window where it was last
  // (its size never below the minimum; its position only where a monitor shows part of it),
  // a centred one on the screen the main window is on (or, without one, its own). Returns
  // whether it opens maximised.
  bool place(Window& window) {
    const WindowSpec& spec = window.spec;
    WindowGeometry size{.width = spec.width, .height = spec.height};
    std::optional<POINT> position;
    if (window.is_main && spec.resizable) {
      const auto file = window_state_file(settings_.identifier);
      if (const auto saved = file ? load_window_geometry(*file) : std::nullopt) {
        size = restored_size(*saved, spec.min_width, spec.min_height, 0);
        RECT area{saved->x, saved->y, saved->x + size.width, saved->y + size.height};
        if (::MonitorFromRect(&area, MONITOR_DEFAULTTONULL)) position = POINT{saved->x, saved->y};
      }
    }
    if (position) ::SetWindowPos(window.hwnd, nullptr, position->x, position->y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    const UINT dpi = ::GetDpiForWindow(window.hwnd);
    RECT frame{0, 0, scaled(size.width, dpi), scaled(size.height, dpi)};
    const auto style = static_cast<DWORD>(::GetWindowLongPtrW(window.hwnd, GWL_STYLE));
    const auto ex_style = static_cast<DWORD>(::GetWindowLongPtrW(window.hwnd, GWL_EXSTYLE));
    ::AdjustWindowRectExForDpi(&frame, style, window.is_main, ex_style, dpi);
    const int width = frame.right - frame.left, height = frame.bottom - frame.top;
    if (size.width > 0 && size.height > 0) {
      ::SetWindowPos(window.hwnd, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER);
    }
    if (spec.centred) {
      const Window* main = find(settings_.main_window);
      MONITORINFO monitor{};
      monitor.cbSize = sizeof monitor;
      ::GetMonitorInfoW(::MonitorFromWindow(main ? main->hwnd : window.hwnd, MONITOR_DEFAULTTONEAREST), &monitor);
      const RECT around = monitor.rcWork;
      RECT now{};
      ::GetWindowRect(window.hwnd, &now);
      const int x = around.left + (around.right - around.left - (now.right - now.left)) / 2;
      const int y = around.top + (around.bottom - around.top - (now.bottom - now.top)) / 2;
      ::SetWindowPos(window.hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    }
    window.geometry = {.width = size.width, .height = size.height};
    remember_position(window);
    if (!window.is_main || !spec.resizable) return false;
    const auto file = window_state_file(settings_.identifier);
    const auto saved = file ? load_window_geometry(*file) : std::nullopt;
    return saved && saved->maximized;
  }

  // Tracks the main window's size and position while it is neither maximised nor minimised.
  static void remember_position(Window& window) {
    if (!window.is_main || ::IsZoomed(window.hwnd) || ::IsIconic(window.hwnd)) return;
    RECT frame{}, client{};
    ::GetWindowRect(window.hwnd, &frame);
    ::GetClientRect(window.hwnd, &client);
    const UINT dpi = ::GetDpiForWindow(window.hwnd);
    window.geometry.x = frame.left;
    window.geometry.y = frame.top;
    if (client.right > 0 && client.bottom > 0) {
      window.geometry.width = unscaled(client.right, dpi);
      window.geometry.height = unscaled(client.bottom, dpi);
    }
  }

  void save_geometry(const WindowGeometry& geometry) const {
    auto file = window_state_file(settings_.identifier);
    auto saved = file ? save_window_geometry(*file, geometry) : std::unexpected(file.error());
    if (!saved) write_stderr("saving the window geometry failed: " + saved.error() + "\n");
  }

  // The engine's view of a window has come (or failed): set it up and send it to its page.
  void view_created(const std::string& label, std::uint64_t serial, HRESULT result,
                    ICoreWebView2Controller* controller) {
    Window* window = alive(label, serial);
    if (!window) {
      if (controller) controller->Close();
      return;
    }
    if (FAILED(result) || !controller) {
      write_stderr("the page view of window " + label + " could not be created: " + hresult_text(result) + "\n");
      return;
    }
    window->controller = controller;
    if (FAILED(controller->get_CoreWebView2(&window->view)) || !window->view) {
      write_stderr("the page view of window " + label + " has no web view\n");
      window->controller->Close();
      window->controller.Reset();
      return;
    }
    set_up_view(*window);
    fit_view(*window);
    window->controller->put_IsVisible(TRUE);
    if (auto url = std::exchange(window->waiting_url, std::nullopt)) load(*window, *url);
    if (::GetFocus() == window->hwnd) window->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }

  void set_up_view(Window& window) {
    ICoreWebView2* view = window.view.Get();
    const std::string label = window.label;
    const std::uint64_t serial = window.serial;
    const bool bridge = rights(label).bridge;
    EventRegistrationToken token{};

    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(view->get_Settings(&settings)) && settings) {
      settings->put_AreDevToolsEnabled(kDeveloperTools);
      settings->put_IsStatusBarEnabled(FALSE);
      settings->put_IsWebMessageEnabled(bridge);
      settings->put_IsZoomControlEnabled(window.is_main);
      ComPtr<ICoreWebView2Settings3> keys;
      // Reload, print, find and the like: the program's pages are not documents.
      if (SUCCEEDED(settings.As(&keys))) keys->put_AreBrowserAcceleratorKeysEnabled(kDeveloperTools);
    }
    ComPtr<ICoreWebView2Controller4> drops;
    // Files dropped on the main window go to its page; a link dropped on one of the
    // program's dialogs would take it away from its page.
    if (SUCCEEDED(window.controller.As(&drops))) drops->put_AllowExternalDrop(window.is_main);
    limit_context_menu(window, settings.Get());

    window.controller->add_AcceleratorKeyPressed(
        callback<ICoreWebView2AcceleratorKeyPressedEventHandler>(
            [this, label, serial](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
              key_pressed(label, serial, args);
              return S_OK;
            })
            .Get(),
        &token);
    view->AddWebResourceRequestedFilter((widen(kAppOrigin) + L"/*").c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    view->add_WebResourceRequested(callback<ICoreWebView2WebResourceRequestedEventHandler>(
                                       [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                                         serve_page(args);
                                         return S_OK;
                                       })
                                       .Get(),
                                   &token);
    view->add_NavigationStarting(callback<ICoreWebView2NavigationStartingEventHandler>(
                                     [this, label, serial](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                                       navigation_starting(label, serial, args);
                                       return S_OK;
                                     })
                                     .Get(),
                                 &token);
    view->add_NavigationCompleted(
        callback<ICoreWebView2NavigationCompletedEventHandler>(
            [this, label, serial](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
              navigation_completed(label, serial, args);
              return S_OK;
            })
            .Get(),
        &token);
    view->add_NewWindowRequested(
        callback<ICoreWebView2NewWindowRequestedEventHandler>(
            [this, label, serial](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
              new_window_requested(label, serial, args);
              return S_OK;
            })
            .Get(),
        &token);
    if (!bridge) return;
    // Only the program's own top-level pages get the bridge, as the window's rights say.
    const std::string script = "if (window.top === window && location.origin === '" + std::string(kAppOrigin) + "') " +
                               bridge::page_script("window.chrome.webview");
    view->AddScriptToExecuteOnDocumentCreated(widen(script).c_str(), nullptr);
    view->add_WebMessageReceived(
        callback<ICoreWebView2WebMessageReceivedEventHandler>(
            [this, label, serial](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
              message_received(label, serial, args);
              return S_OK;
            })
            .Get(),
        &token);
  }

  // An application's context menu: editing and copying, without navigation or inspection.
  // An engine too old to edit its menu shows none.
  void limit_context_menu(Window& window, ICoreWebView2Settings* settings) {
    ComPtr<ICoreWebView2_11> menus;
    if (FAILED(window.view.As(&menus))) {
      if (settings) settings->put_AreDefaultContextMenusEnabled(FALSE);
      return;
    }
    EventRegistrationToken token{};
    menus->add_ContextMenuRequested(
        callback<ICoreWebView2ContextMenuRequestedEventHandler>(
            [](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
              keep_editing_items(args);
              return S_OK;
            })
            .Get(),
        &token);
  }

  static void keep_editing_items(ICoreWebView2ContextMenuRequestedEventArgs* args) {
    static constexpr std::string_view kKept[] = {"undo",         "redo",      "cut",         "copy",
                                                 "paste",        "pasteAndMatchStyle", "selectAll",
                                                 "copyLinkLocation", "copyImage", "copyImageLocation", "emoji",
                                                 "spellCheck",   "writingDirection"};
    ComPtr<ICoreWebView2ContextMenuItemCollection> items;
    if (FAILED(args->get_MenuItems(&items)) || !items) return;
    UINT32 count = 0;
    items->get_Count(&count);
    // From the end, so that the indices of the items still to look at stay.
    bool separator_next = true;
    for (UINT32 i = count; i-- > 0;) {
      ComPtr<ICoreWebView2ContextMenuItem> item;
      if (FAILED(items->GetValueAtIndex(i, &item)) || !item) continue;
      COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind{};
      item->get_Kind(&kind);
      const std::string name = take_string([&](LPWSTR* text) { return item->get_Name(text); });
      const bool separator = kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR;
      const bool kept = separator ? !separator_next : std::ranges::find(kKept, name) != std::end(kKept);
      if (!kept) {
        items->RemoveValueAtIndex(i);
        continue;
      }
      separator_next = separator;
    }
    // No separator at the top either.
    ComPtr<ICoreWebView2ContextMenuItem> first;
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind{};
    if (SUCCEEDED(items->GetValueAtIndex(0, &first)) && first && SUCCEEDED(first->get_Kind(&kind)) &&
        kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR) {
      items->RemoveValueAtIndex(0);
    }
    items->get_Count(&count);
    if (count == 0) args->put_Handled(TRUE);
  }

  // The view has the keyboard: the menu's own keys (Close Window, the program's items)
  // still reach the menu.
  void key_pressed(const std::string& label, std::uint64_t serial, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
    Window* window = alive(label, serial);
    if (!window) return;
    COREWEBVIEW2_KEY_EVENT_KIND kind{};
    UINT key = 0;
    args->get_KeyEventKind(&kind);
    args->get_VirtualKey(&key);
    if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN) return;
    const auto command = menu_.command_for_key(key);
    if (!command) return;
    // Close Window closes the window that has the keyboard, as its own menu would, also
    // after the main window has closed; the other items are the main window's.
    Window* main = find(settings_.main_window);
    const HWND target = *command == kCloseWindow ? window->hwnd : main ? main->hwnd : nullptr;
    if (!target) return;
    args->put_Handled(TRUE);
    ::PostMessageW(target, WM_COMMAND, MAKEWPARAM(*command, 1), 0);
  }

  // The program's pages, from its memory: any page of the program's origin that it holds,
  // "404" for any other path there; other origins are not the shell's to answer.
  void serve_page(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(&request)) || !request) return;
    const std::string uri = take_string([&](LPWSTR* text) { return request->get_Uri(text); });
    if (!bridge::is_app_page(uri, kAppOrigin) || !environment_) return;
    const auto name = page_name(uri, kAppOrigin);
    const auto page = name ? find_page(*name) : std::nullopt;
    static constexpr std::string_view kMissing = "no such page";
    const auto bytes = page ? *page : std::span<const char>(kMissing.data(), kMissing.size());
    ComPtr<IStream> content;
    content.Attach(::SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<UINT>(bytes.size())));
    ComPtr<ICoreWebView2WebResourceResponse> response;
    const HRESULT made = environment_->CreateWebResourceResponse(
        content.Get(), page ? 200 : 404, page ? L"OK" : L"Not Found",
        page ? L"Content-Type: text/html; charset=utf-8" : L"Content-Type: text/plain; charset=utf-8", &response);
    if (SUCCEEDED(made) && response) args->put_Response(response.Get());
  }

  // The page policy decides; a link that leaves the window goes to the default handler.
  void navigation_starting(const std::string& label, std::uint64_t serial,
                           ICoreWebView2NavigationStartingEventArgs* args) {
    Window* window = alive(label, serial);
    if (!window) return;
    const std::string url = take_string([&](LPWSTR* text) { return args->get_Uri(text); });
    BOOL user_gesture = FALSE, redirected = FALSE;
    UINT64 id = 0;
    args->get_IsUserInitiated(&user_gesture);
    args->get_IsRedirected(&redirected);
    args->get_NavigationId(&id);
    bool by_page = true;
    if (std::exchange(window->shell_navigation_due, false)) {
      window->shell_navigation = id;
      by_page = false;
    } else if (redirected && window->shell_navigation == id) {
      by_page = false;
    }
    const auto decided = window->policy.navigation(url, by_page, user_gesture);
    if (decided == PagePolicy::Decision::Load) {
      window->policy.load_started();
      window->loading = id;
      return;
    }
    args->put_Cancel(TRUE);
    if (decided == PagePolicy::Decision::OpenOutside) open_outside(url);
  }

  void navigation_completed(const std::string& label, std::uint64_t serial,
                            ICoreWebView2NavigationCompletedEventArgs* args) {
    Window* window = alive(label, serial);
    UINT64 id = 0;
    args->get_NavigationId(&id);
    if (!window || window->loading != id) return;
    window->loading.reset();
    for (const auto& script : window->policy.load_finished()) run_script(*window, script);
  }

  // Never a window of the engine's own: the link goes to the default handler or nowhere.
  void new_window_requested(const std::string& label, std::uint64_t serial,
                            ICoreWebView2NewWindowRequestedEventArgs* args) {
    args->put_Handled(TRUE);
    Window* window = alive(label, serial);
    if (!window) return;
    const std::string url = take_string([&](LPWSTR* text) { return args->get_Uri(text); });
    BOOL user_gesture = FALSE;
    args->get_IsUserInitiated(&user_gesture);
    if (window->policy.new_window(url, user_gesture) == PagePolicy::Decision::OpenOutside) open_outside(url);
  }

  void open_outside(const std::string& url) {
    spawn([open = parts_.open_link, url] {
      if (open) open(url);
    });
  }

  // A message of the page script: checked here by the sending window and the document that
  // sent it, and answered from the main loop (a command may close the very window).
  void message_received(const std::string& label, std::uint64_t serial, ICoreWebView2WebMessageReceivedEventArgs* args) {
    Window* window = alive(label, serial);
    if (!window) return;
    const std::string source = take_string([&](LPWSTR* text) { return args->get_Source(text); });
    const std::string text = take_string([&](LPWSTR* value) { return args->TryGetWebMessageAsString(value); });
    auto message = bridge::parse_message(text);
    if (!message || !window->policy.bridge_open(source)) return;
    post([this, label, serial, message = std::move(*message), source] { answer(label, serial, message, source); });
  }

  void answer(const std::string& label, std::uint64_t serial, const bridge::Message& message,
              const std::string& source) {
    Window* window = alive(label, serial);
    if (!window) return;
    CommandHandler handler;
    {
      std::lock_guard lock(handlers_mutex_);
      handler = command_handler_;
    }
    auto script = window->policy.answer(message, source, label, settings_.version, handler);
    // The command may have closed or navigated the window.
    window = alive(label, serial);
    if (script && window && accepts_bridge(*window)) evaluate(*window, *script);
  }

  static void fit_view(Window& window) {
    if (!window.controller) return;
    RECT client{};
    ::GetClientRect(window.hwnd, &client);
    window.controller->put_Bounds(client);
  }

  // Runs the window's close-request handler; when it allows the close, destroys the window
  // and then tells the run handlers. The close button, the menu and request_close all come
  // here.
  void close_requested(const std::string& label) {
    Window* window = find(label);
    if (!window) return;
    CloseRequestHandler handler = window->on_close_request;
    if (handler && !handler()) return;
    window = find(label);
    if (!window) return;
    if (window->is_main && window->geometry.width > 0) {
      window->geometry.maximized = ::IsZoomed(window->hwnd);
      save_geometry(window->geometry);
    }
    // The window goes first, so that whatever the run handlers wait for (a backend given time
    // to save) happens after the user has seen it close.
    ::DestroyWindow(window->hwnd);
    if (run_handlers_.on_close_requested) run_handlers_.on_close_requested(label);
  }

  // WM_DESTROY: the window and its view are gone; with the last one the program is asked to
  // end.
  void window_destroyed(Window& window) {
    if (window.controller) window.controller->Close();
    windows_.erase(window.label);  // frees `window`
    if (!windows_.empty()) return;
    deliver(RunEvent::ExitRequested);
    ::PostQuitMessage(0);
  }

  std::expected<void, std::string> set_menu_on_main(const Submenu& extra) {
    auto made = MenuBar::make(settings_.product_name, &extra);
    if (!made) return std::unexpected(made.error());
    menu_ = std::move(*made);
    if (Window* main = find(settings_.main_window)) {
      HMENU old = ::GetMenu(main->hwnd);
      ::SetMenu(main->hwnd, menu_.build());
      if (old) ::DestroyMenu(old);
    }
    return {};
  }

  void command(Window& window, WORD id) {
    switch (id) {
      case kCloseWindow: close_requested(window.label); return;
      case kExit: {
        std::vector<std::string> labels;
        for (const auto& [label, open] : windows_) labels.push_back(label);
        for (const auto& label : labels) close_requested(label);
        return;
      }
      case kMinimize: ::ShowWindow(window.hwnd, SW_MINIMIZE); return;
      case kMaximize: ::ShowWindow(window.hwnd, ::IsZoomed(window.hwnd) ? SW_RESTORE : SW_MAXIMIZE); return;
      case kAbout: show_about(window); return;
      case kUndo: edit(window, 'Z'); return;
      case kRedo: edit(window, 'Y'); return;
      case kCut: edit(window, 'X'); return;
      case kCopy: edit(window, 'C'); return;
      case kPaste: edit(window, 'V'); return;
      case kSelectAll: edit(window, 'A'); return;
      default: break;
    }
    const MenuItem* item = menu_.program_item(id);
    if (!item) return;
    MenuHandler handler;
    {
      std::lock_guard lock(handlers_mutex_);
      handler = menu_handler_;
    }
    if (handler) handler(item->id);
  }

  // The page does its own editing: the menu's item gives it the keyboard and the key the
  // item names, as if typed (the engine has no editing commands of its own to call).
  static void edit(Window& window, WORD key) {
    if (!window.controller || ::GetForegroundWindow() != window.hwnd) return;
    window.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    INPUT keys[4]{};
    for (INPUT& input : keys) input.type = INPUT_KEYBOARD;
    keys[0].ki.wVk = VK_CONTROL;
    keys[1].ki.wVk = key;
    keys[2].ki.wVk = key;
    keys[2].ki.dwFlags = KEYEVENTF_KEYUP;
    keys[3].ki.wVk = VK_CONTROL;
    keys[3].ki.dwFlags = KEYEVENTF_KEYUP;
    ::SendInput(4, keys, sizeof(INPUT));
  }

  void show_about(Window& window) {
    HMODULE program = ::GetModuleHandleW(nullptr);
    const std::wstring title = L"About " + widen(settings_.product_name);
    const std::wstring text = widen(settings_.product_name + "\nVersion " + settings_.version + "\n\n" +
                                    settings_.description);
    MSGBOXPARAMSW box{};
    box.cbSize = sizeof box;
    box.hwndOwner = window.hwnd;
    box.hInstance = program;
    box.lpszText = text.c_str();
    box.lpszCaption = title.c_str();
    const bool has_icon = ::FindResourceW(program, MAKEINTRESOURCEW(kIconResource), MAKEINTRESOURCEW(14)) != nullptr;
    box.dwStyle = MB_OK | (has_icon ? MB_USERICON : MB_ICONINFORMATION);
    box.lpszIcon = MAKEINTRESOURCEW(kIconResource);
    ::MessageBoxIndirectW(&box);
  }

  // Another launch handed itself to this instance: the user wants to see the program.
  void second_launch() {
    Window* main = find(settings_.main_window);
    if (main) raise(*main);
    if (hooks_.on_second_launch) {
      hooks_.on_second_launch(main ? "second launch: main window raised" : "second launch: no main window");
    }
  }

  void register_classes() {
    HINSTANCE program = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW messages{};
    messages.cbSize = sizeof messages;
    messages.lpfnWndProc = message_window_procedure;
    messages.hInstance = program;
    messages.lpszClassName = kMessageWindowClass;
    ::RegisterClassExW(&messages);

    WNDCLASSEXW windows{};
    windows.cbSize = sizeof windows;
    windows.style = CS_HREDRAW | CS_VREDRAW;
    windows.lpfnWndProc = window_procedure;
    windows.hInstance = program;
    windows.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windows.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windows.lpszClassName = kWindowClass;
    windows.hIcon = static_cast<HICON>(::LoadImageW(program, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                                    ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON), 0));
    windows.hIconSm = static_cast<HICON>(::LoadImageW(program, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                                      ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), 0));
    ::RegisterClassExW(&windows);
  }

  static LRESULT CALLBACK message_window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Shell*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && message == kRunWork) {
      self->run_queued_work();
      return 0;
    }
    if (self && message == kSecondLaunch) {
      self->second_launch();
      return 0;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }

  static LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* window = reinterpret_cast<Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Messages sent while CreateWindowEx runs come before the window is the shell's.
    if (!window || window->hwnd != hwnd) return ::DefWindowProcW(hwnd, message, wparam, lparam);
    Win32Shell* self = window->shell;
    switch (message) {
      case WM_GETMINMAXINFO: {
        const WindowSpec& spec = window->spec;
        if (spec.min_width <= 0 || spec.min_height <= 0) break;
        const UINT dpi = ::GetDpiForWindow(hwnd);
        RECT frame{0, 0, scaled(spec.min_width, dpi), scaled(spec.min_height, dpi)};
        ::AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_STYLE)), window->is_main,
                                   static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE)), dpi);
        auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
        limits->ptMinTrackSize = POINT{frame.right - frame.left, frame.bottom - frame.top};
        return 0;
      }
      case WM_SIZE:
        fit_view(*window);
        remember_position(*window);
        return 0;
      case WM_MOVE:
        remember_position(*window);
        if (window->controller) window->controller->NotifyParentWindowPositionChanged();
        return 0;
      case WM_DPICHANGED: {
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        ::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_SETFOCUS:
        if (window->controller) window->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        return 0;
      case WM_SETTINGCHANGE:
        if (lparam && std::wstring_view(reinterpret_cast<const wchar_t*>(lparam)) == L"ImmersiveColorSet") {
          follow_system_theme(hwnd);
        }
        break;
      case WM_PAINT:
        if (window->is_main && !std::exchange(window->painted, true)) {
          // After this paint: the user sees the window.
          self->post([self] {
            if (self->hooks_.on_main_window_shown) self->hooks_.on_main_window_shown();
          });
        }
        break;
      case WM_COMMAND:
        if (HIWORD(wparam) <= 1 && lparam == 0) {
          self->command(*window, LOWORD(wparam));
          return 0;
        }
        break;
      case WM_CLOSE: {
        const std::string label = window->label;
        self->close_requested(label);
        return 0;
      }
      case WM_DESTROY:
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        self->window_destroyed(*window);
        return 0;
      default: break;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }

  const ShellSettings settings_;
  const std::vector<std::string> args_;
  const ShellParts parts_;
  const std::thread::id main_thread_;
  HWND message_window_ = nullptr;
  UniqueHandle instance_;

  // Main thread only.
  std::map<std::string, std::unique_ptr<Window>> windows_;
  std::uint64_t serials_ = 0;
  MenuBar menu_;
  ComPtr<ICoreWebView2Environment> environment_;
  RunHooks hooks_;
  RunHandlers run_handlers_;
  bool loop_running_ = false;
  bool waiting_for_engine_ = false;

  std::mutex handlers_mutex_;
  MenuHandler menu_handler_;
  CommandHandler command_handler_;

  std::mutex dispatch_mutex_;
  std::condition_variable dispatch_cv_;
  std::deque<std::function<void()>> queue_;
  bool loop_ended_ = false;
};

bool valid_identifier(const std::string& identifier) {
  return !identifier.empty() && std::ranges::all_of(identifier, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

}  // namespace

std::expected<std::unique_ptr<AppShell>, std::string> make_win32_shell(ShellSettings settings, int argc, char** argv,
                                                                        ShellParts parts) {
  if (!valid_identifier(settings.identifier)) {
    return std::unexpected("invalid application identifier: " + settings.identifier);
  }
  return std::make_unique<Win32Shell>(std::move(settings), program_arguments(argc, argv), std::move(parts));
}

}  // namespace tsy::platform::win32
