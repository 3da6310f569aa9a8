#include "platform/win32/win32_shell.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/shell/page_bridge.h"
#include "platform/shell/shell_core.h"
#include "platform/startup_timeline.h"
#include "platform/win32/about_box.h"
#include "platform/win32/app_pages.h"
#include "platform/win32/com.h"
#include "platform/win32/console_options.h"
#include "platform/win32/context_menu.h"
#include "platform/win32/detached_start.h"
#include "platform/win32/menu_bar.h"
#include "platform/win32/single_instance.h"
#include "platform/win32/theme_and_dpi.h"
#include "platform/win32/window_placement.h"
#include "platform/windows_text.h"
#include "util/path_text.h"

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

class Win32Shell;

// A window and its page view. Lives from create_window until the window is destroyed.
struct Window : ShellWindow {
  Window(Start start, Win32Shell* shell) : ShellWindow(std::move(start)), shell(shell) {}
  Win32Shell* shell;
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
  bool painted = false;
};

Window& win(ShellWindow& window) { return static_cast<Window&>(window); }
const Window& win(const ShellWindow& window) { return static_cast<const Window&>(window); }

class Win32Shell final : public ShellCore {
 public:
  Win32Shell(ShellSettings settings, std::vector<std::string> args, ShellParts parts)
      : ShellCore(std::move(settings), MenuDesktop::Windows, kAppOrigin),
        args_(std::move(args)),
        parts_(std::move(parts)),
        menu_bar_(menu()) {
    // WebView2 lives in a single-threaded apartment on the thread that runs the windows.
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    register_classes();
    // Exists from now on, so that work posted before the loop runs waits in its queue.
    message_window_ = ::CreateWindowExW(0, kMessageWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        ::GetModuleHandleW(nullptr), this);
    instance_.emplace(widen(this->settings().identifier), message_window_, kMessageWindowClass, kSecondLaunch);
  }

  [[noreturn]] void run(RunHooks hooks, RunHandlers handlers) override {
    keep_run_handlers(std::move(hooks), std::move(handlers));
    if (auto answered = answer_command_line(args_, settings())) end_process(*answered);
    switch (instance_->become()) {
      case SingleInstance::Outcome::Instance: break;
      case SingleInstance::Outcome::HandedOver: end_process(0);
      case SingleInstance::Outcome::NoAnswer:
        write_stderr(settings().program_name + ": another instance runs but does not answer\n");
        end_process(0);
    }
    if (this->hooks().on_ready) this->hooks().on_ready();
    deliver(RunEvent::Ready);
    loop_running_ = true;
    if (!has_windows()) {
      ::PostQuitMessage(0);
    } else {
      wake();
    }
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      if (translate_accelerator(message)) continue;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    loop_ended();
    deliver(RunEvent::Exit);
    end_process(0);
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

  [[noreturn]] void exit_process(int status) override { end_process(status); }

 private:
  // Runs the pre-exit cleanup, gives up the instance, starts `argv` and ends.
  [[noreturn]] void start_in_place(const std::vector<std::string>& argv) {
    cleanup_before_exit();
    instance_->release();
    if (auto started = start_detached(argv); !started) write_stderr("restart failed: " + started.error() + "\n");
    end_process(0);
  }

  // --- The core's hooks.

  bool has_page(const std::string& name) override { return find_page(name).has_value(); }

  std::expected<std::unique_ptr<ShellWindow>, std::string> open_window(ShellWindow::Start start,
                                                                     const std::string& page_url) override {
    if (!environment_) {
      auto local = local_data_folder();
      if (!local) return std::unexpected("no local data folder for the WebView2 user data: " + local.error());
      auto made = make_environment(parts_.engine, *local / path_from_text(settings().identifier) / L"WebView2",
                                   settings().product_name,
                                   [this](const std::function<bool()>& done, Clock::duration bound) {
                                     wait_for_engine(done, bound);
                                   });
      if (!made) return std::unexpected(made.error());
      environment_ = *made;
    }
    auto window = std::make_unique<Window>(std::move(start), this);
    const bool is_main = window->is_main();
    // Made hidden, then sized for the DPI of the monitor it is on. No window is owned by
    // another: an owned one would go with its owner without its close handler being asked,
    // and would have no taskbar button of its own.
    HWND hwnd = ::CreateWindowExW(is_main ? 0 : WS_EX_DLGMODALFRAME, kWindowClass, widen(window->spec.title).c_str(),
                                  window_style(*window), CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                  nullptr, nullptr, ::GetModuleHandleW(nullptr), window.get());
    if (!hwnd) return std::unexpected("creating the window failed: " + windows_error_text(::GetLastError()));
    window->hwnd = hwnd;
    if (is_main) ::SetMenu(hwnd, menu_bar_.build());
    follow_system_theme(hwnd);
    const auto saved = window->is_main() && window->spec.resizable ? saved_geometry() : std::nullopt;
    ShellWindow* main = main_window();
    const bool maximized = place(hwnd, window->spec, window->is_main(), saved, main ? win(*main).hwnd : nullptr,
                                 window->geometry);
    load(*window, page_url);
    const std::string label = window->label();
    const std::uint64_t serial = window->serial;
    environment_->CreateCoreWebView2Controller(
        hwnd, callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                  [this, label, serial](HRESULT result, ICoreWebView2Controller* controller) {
                    view_created(label, serial, result, controller);
                    return S_OK;
                  })
                  .Get());
    ::ShowWindow(hwnd, maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
    ::SetForegroundWindow(hwnd);
    return window;
  }

  // Sends the window's view to `url`, now or once the view exists.
  bool load(ShellWindow& shell_window, const std::string& url) override {
    Window& window = win(shell_window);
    if (!window.view) {
      window.waiting_url = url;
      return true;
    }
    window.shell_navigation_due = true;
    if (SUCCEEDED(window.view->Navigate(widen(url).c_str()))) return true;
    window.shell_navigation_due = false;
    return false;
  }

  void run_script(ShellWindow& window, const std::string& script) override {
    if (win(window).view) win(window).view->ExecuteScript(widen(script).c_str(), nullptr);
  }

  std::string current_url(const ShellWindow& window) override {
    if (!win(window).view) return {};
    return take_string([&](LPWSTR* uri) { return win(window).view->get_Source(uri); });
  }

  void present(ShellWindow& window) override {
    const HWND hwnd = win(window).hwnd;
    if (::IsIconic(hwnd)) ::ShowWindow(hwnd, SW_RESTORE);
    ::SetForegroundWindow(hwnd);
    ::SetFocus(hwnd);
  }

  void hide(ShellWindow& window) override { ::ShowWindow(win(window).hwnd, SW_HIDE); }

  void destroy(ShellWindow& window) override { ::DestroyWindow(win(window).hwnd); }

  void window_command(ShellWindow& shell_window, MenuCommand command) override {
    Window& window = win(shell_window);
    switch (command) {
      case MenuCommand::Minimize: ::ShowWindow(window.hwnd, SW_MINIMIZE); return;
      case MenuCommand::Maximize: ::ShowWindow(window.hwnd, ::IsZoomed(window.hwnd) ? SW_RESTORE : SW_MAXIMIZE); return;
      case MenuCommand::Undo: edit(window, 'Z'); return;
      case MenuCommand::Redo: edit(window, 'Y'); return;
      case MenuCommand::Cut: edit(window, 'X'); return;
      case MenuCommand::Copy: edit(window, 'C'); return;
      case MenuCommand::Paste: edit(window, 'V'); return;
      case MenuCommand::SelectAll: edit(window, 'A'); return;
      default: return;
    }
  }

  void show_about(ShellWindow* window) override { show_about_box(window ? win(*window).hwnd : nullptr, settings()); }

  void menu_changed() override {
    menu_bar_ = MenuBar(menu());
    if (ShellWindow* main = main_window()) {
      HMENU old = ::GetMenu(win(*main).hwnd);
      ::SetMenu(win(*main).hwnd, menu_bar_.build());
      if (old) ::DestroyMenu(old);
    }
  }

  void wake() override { ::PostMessageW(message_window_, kRunWork, 0, 0); }

  // --- The message loop.

  // Keys of the menu bar's accelerators, for the main window and what it holds.
  bool translate_accelerator(MSG& message) {
    ShellWindow* main = main_window();
    if (!main || !menu_bar_.accelerators()) return false;
    const HWND hwnd = win(*main).hwnd;
    if (message.hwnd != hwnd && !::IsChild(hwnd, message.hwnd)) return false;
    return ::TranslateAcceleratorW(hwnd, menu_bar_.accelerators(), &message) != 0;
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
    wake();
  }

  // --- Windows and their views.

  static DWORD window_style(const Window& window) {
    const WindowSpec& spec = window.spec;
    if (window.is_main()) {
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

  Window* alive_window(const std::string& label, std::uint64_t serial) {
    ShellWindow* window = alive(label, serial);
    return window ? &win(*window) : nullptr;
  }

  // The engine's view of a window has come (or failed): set it up and send it to its page.
  void view_created(const std::string& label, std::uint64_t serial, HRESULT result,
                    ICoreWebView2Controller* controller) {
    Window* window = alive_window(label, serial);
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
    const std::string label = window.label();
    const std::uint64_t serial = window.serial;
    const bool bridge = rights(window.spec).bridge;
    EventRegistrationToken token{};

    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(view->get_Settings(&settings)) && settings) {
      settings->put_AreDevToolsEnabled(kDeveloperTools);
      settings->put_IsStatusBarEnabled(FALSE);
      settings->put_IsWebMessageEnabled(bridge);
      settings->put_IsZoomControlEnabled(window.is_main());
      ComPtr<ICoreWebView2Settings3> keys;
      // Reload, print, find and the like: the program's pages are not documents.
      if (SUCCEEDED(settings.As(&keys))) keys->put_AreBrowserAcceleratorKeysEnabled(kDeveloperTools);
    }
    ComPtr<ICoreWebView2Controller4> drops;
    // Files dropped on the main window go to its page; a link dropped on one of the
    // program's dialogs would take it away from its page.
    if (SUCCEEDED(window.controller.As(&drops))) drops->put_AllowExternalDrop(window.is_main());
    limit_context_menu(window.view, settings.Get());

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
                                         serve_page(environment_.Get(), args);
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

  // The view has the keyboard: the menu's own keys (Close Window, the program's items)
  // still reach the menu.
  void key_pressed(const std::string& label, std::uint64_t serial, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
    Window* window = alive_window(label, serial);
    if (!window) return;
    COREWEBVIEW2_KEY_EVENT_KIND kind{};
    UINT key = 0;
    args->get_KeyEventKind(&kind);
    args->get_VirtualKey(&key);
    if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN) return;
    const auto command = menu_bar_.command_for_key(key);
    if (!command) return;
    // Close Window closes the window that has the keyboard, as its own menu would, also
    // after the main window has closed; the other items are the main window's.
    ShellWindow* main = main_window();
    const bool close = menu_bar_.entry(*command)->command == MenuCommand::CloseWindow;
    const HWND target = close ? window->hwnd : main ? win(*main).hwnd : nullptr;
    if (!target) return;
    args->put_Handled(TRUE);
    ::PostMessageW(target, WM_COMMAND, MAKEWPARAM(*command, 1), 0);
  }

  // The page policy decides; a link that leaves the window goes to the default handler.
  void navigation_starting(const std::string& label, std::uint64_t serial,
                           ICoreWebView2NavigationStartingEventArgs* args) {
    Window* window = alive_window(label, serial);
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
      load_started(*window);
      window->loading = id;
      return;
    }
    args->put_Cancel(TRUE);
    if (decided == PagePolicy::Decision::OpenOutside) open_outside(url);
  }

  void navigation_completed(const std::string& label, std::uint64_t serial,
                            ICoreWebView2NavigationCompletedEventArgs* args) {
    Window* window = alive_window(label, serial);
    UINT64 id = 0;
    args->get_NavigationId(&id);
    if (!window || window->loading != id) return;
    window->loading.reset();
    load_finished(*window);
  }

  // Never a window of the engine's own: the link goes to the default handler or nowhere.
  void new_window_requested(const std::string& label, std::uint64_t serial,
                            ICoreWebView2NewWindowRequestedEventArgs* args) {
    args->put_Handled(TRUE);
    Window* window = alive_window(label, serial);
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

  // A message of the page script, checked by the document that sent it.
  void message_received(const std::string& label, std::uint64_t serial, ICoreWebView2WebMessageReceivedEventArgs* args) {
    Window* window = alive_window(label, serial);
    if (!window) return;
    const std::string source = take_string([&](LPWSTR* text) { return args->get_Source(text); });
    const std::string text = take_string([&](LPWSTR* value) { return args->TryGetWebMessageAsString(value); });
    page_message(*window, text, source);
  }

  static void fit_view(Window& window) {
    if (!window.controller) return;
    RECT client{};
    ::GetClientRect(window.hwnd, &client);
    window.controller->put_Bounds(client);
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
      // Held back until the ready handler has returned and while the shell waits for the
      // engine in a loop of its own.
      if (self->loop_running_ && !self->waiting_for_engine_) self->run_queued_work();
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
        ::AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_STYLE)), window->is_main(),
                                   static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE)), dpi);
        auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
        limits->ptMinTrackSize = POINT{frame.right - frame.left, frame.bottom - frame.top};
        return 0;
      }
      case WM_SIZE:
        fit_view(*window);
        if (window->is_main()) remember_position(hwnd, window->geometry);
        return 0;
      case WM_MOVE:
        if (window->is_main()) remember_position(hwnd, window->geometry);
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
        if (is_theme_change(lparam)) follow_system_theme(hwnd);
        break;
      case WM_PAINT:
        if (window->is_main() && !std::exchange(window->painted, true)) {
          // After this paint: the user sees the window.
          self->post([self] {
            if (self->hooks().on_main_window_shown) self->hooks().on_main_window_shown();
          });
        }
        break;
      case WM_COMMAND:
        if (HIWORD(wparam) <= 1 && lparam == 0) {
          if (const MenuEntry* entry = self->menu_bar_.entry(LOWORD(wparam))) self->menu_chosen(window, *entry);
          return 0;
        }
        break;
      case WM_CLOSE: self->close_requested(window->label()); return 0;
      case WM_DESTROY:
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        self->window_destroyed(*window);
        return 0;
      default: break;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }

  // WM_DESTROY: the window and its view are gone; with the last one the program is asked to
  // end.
  void window_destroyed(Window& window) {
    if (window.controller) window.controller->Close();
    window_gone(window.label());  // frees `window`
    if (has_windows()) return;
    deliver(RunEvent::ExitRequested);
    ::PostQuitMessage(0);
  }

  const std::vector<std::string> args_;
  const ShellParts parts_;
  HWND message_window_ = nullptr;
  std::optional<SingleInstance> instance_;

  // Main thread only.
  MenuBar menu_bar_;
  ComPtr<ICoreWebView2Environment> environment_;
  bool loop_running_ = false;
  bool waiting_for_engine_ = false;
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
