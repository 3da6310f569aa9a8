#include "platform/app_shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/gtk/menu_model.h"
#include "platform/page_bridge.h"
#include "platform/page_policy.h"
#include "platform/startup_timeline.h"
#include "platform/thread.h"
#include "platform/window_geometry.h"
#include "util/c_handle.h"
#include "util/text_form.h"

// Generated with the icon bundle (see CMakeLists.txt).
extern "C" void tsy_icons_register_resource(void);

namespace tsy::platform {
namespace {

constexpr const char* kScheme = "tsy";
// The origin the program's own pages are served from.
constexpr const char* kAppOrigin = "tsy://localhost";
constexpr const char* kPagePrefix = "/com/mallowfen/tsy-desktop/pages/";
constexpr const char* kIconResourcePath = "/com/mallowfen/tsy-desktop/icons";

class GtkShellImpl;

// A window and its page. Lives from create_window until the window's "destroy" signal;
// touched on the main thread only.
struct Window {
  GtkShellImpl* shell = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  CloseRequestHandler on_close_request;
  PagePolicy policy;
  // The main window's last size and position while neither maximised nor minimised, and
  // whether it is maximised: what the next start restores.
  WindowGeometry geometry;
};

// Whether any part of the rectangle lies on a monitor.
bool on_some_monitor(const GdkRectangle& area) {
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle monitor;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &monitor);
    if (gdk_rectangle_intersect(&monitor, &area, nullptr)) return true;
  }
  return false;
}

[[noreturn]] void end_process(int status) {
  // Background tasks may still run: leave without running destructors of shared state.
  std::fflush(nullptr);
  _exit(status);
}

CHandle<GBytes, g_bytes_unref> find_page(const std::string& name) {
  std::string path = kPagePrefix + name;
  return CHandle<GBytes, g_bytes_unref>(
      g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
}

void open_link_elsewhere(const char* uri) {
  CHandle<GdkAppLaunchContext, g_object_unref> context(gdk_display_get_app_launch_context(gdk_display_get_default()));
  g_app_info_launch_default_for_uri_async(
      uri, G_APP_LAUNCH_CONTEXT(context.get()), nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        GError* raw_error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &raw_error)) {
          CHandle<GError, g_error_free> error(raw_error);
          write_stderr(std::string("opening a link failed: ") + error->message + "\n");
        }
      },
      nullptr);
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto name = uri ? page_name(uri, kAppOrigin) : std::nullopt;
  auto bytes = name ? find_page(*name) : nullptr;
  if (!bytes) {
    CHandle<GError, g_error_free> error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const gsize size = g_bytes_get_size(bytes.get());
  CHandle<GInputStream, g_object_unref> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(size), "text/html");
}

class GtkShellImpl final : public AppShell {
 public:
  GtkShellImpl(ShellSettings settings, std::vector<std::string> args)
      : settings_(std::move(settings)),
        main_thread_(std::this_thread::get_id()),
        args_(std::move(args)),
        executable_(executable_path()),
        resource_dir_(executable_dir()),
        // One instance per user session: a later launch activates the first one.
        app_(gtk_application_new(settings_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS)),
        menu_bar_(g_menu_new()) {
    // The main thread owns the default main context for good: g_main_context_invoke from
    // another thread then always queues the work here, also before and after the loop runs,
    // rather than running it on the calling thread.
    g_main_context_acquire(g_main_context_default());
    fill_menu_bar(menu_bar_.get(), settings_.product_name, nullptr);
  }

  [[noreturn]] void run(RunHooks hooks, RunHandlers handlers) override {
    hooks_ = std::move(hooks);
    run_handlers_ = std::move(handlers);
    add_options();
    g_signal_connect(app_.get(), "handle-local-options", G_CALLBACK(on_handle_local_options), this);
    g_signal_connect(app_.get(), "startup", G_CALLBACK(on_startup), this);
    g_signal_connect(app_.get(), "activate", G_CALLBACK(on_activate), this);
    g_signal_connect(app_.get(), "window-removed", G_CALLBACK(on_window_removed), this);
    std::vector<std::string> args = args_;
    if (args.empty()) args.push_back(settings_.program_name);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int status = g_application_run(G_APPLICATION(app_.get()), static_cast<int>(args.size()), argv.data());
    // Not the running instance: the options were answered, refused, or the launch went to
    // the instance already running. GApplication ends a failed option parse with status 1
    // before asking handle-local-options.
    if (!started_ && !options_read_) write_stderr(help_hint());
    if (!started_) end_process(options_read_ ? status : kUsageStatus);
    {
      std::lock_guard lock(dispatch_mutex_);
      loop_ended_ = true;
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
          if (window) gtk_window_present(window->window);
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
          for (const auto& [label, window] : windows_) gtk_widget_hide(GTK_WIDGET(window->window));
          gdk_display_flush(gdk_display_get_default());
          return true;
        },
        false);
  }

  bool navigate(const std::string& label, const std::string& url) override {
    return on_main<bool>(
        [&] {
          Window* window = find(label);
          if (!window || !g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) return false;
          window->policy.shell_loads(url);
          webkit_web_view_load_uri(window->view, url.c_str());
          if (label == settings_.main_window) mark_startup("navigation-requested");
          return true;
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

  std::expected<std::filesystem::path, std::string> resource_dir() override { return resource_dir_; }

  std::expected<std::filesystem::path, std::string> app_data_dir() override {
    auto folder = roaming_data_folder();
    if (!folder) return folder;
    return *folder / settings_.identifier;
  }

  std::expected<std::filesystem::path, std::string> app_local_data_dir() override {
    auto folder = local_data_folder();
    if (!folder) return folder;
    return *folder / settings_.identifier;
  }

  void spawn(std::function<void()> task) override { spawn_detached(std::move(task)); }

  void spawn_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    spawn_detached_after(delay, std::move(task));
  }

  void post(std::function<void()> work) override {
    {
      std::lock_guard lock(dispatch_mutex_);
      if (loop_ended_) return;
    }
    // Queued also on the main thread, in the order of the calls: run at once there, a state
    // posted later by the main thread would reach the window before one posted earlier by
    // a task.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto& work = *static_cast<std::function<void()>*>(data);
          work();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  [[noreturn]] void restart() override {
    if (!executable_) {
      cleanup_before_exit();
      write_stderr("restart failed: " + executable_.error() + "\n");
      end_process(0);
    }
    // The program file found at the path it was started from (after an update, the new
    // version), not /proc/self/exe, which would still name the replaced file; then the
    // original argument vector, argv[0] included.
    std::vector<std::string> argv{executable_->string()};
    argv.insert(argv.end(), args_.begin(), args_.end());
    if (args_.empty()) argv.push_back(executable_->string());
    start_in_place(argv, G_SPAWN_FILE_AND_ARGV_ZERO);
  }

  [[noreturn]] void hand_over(const std::vector<std::string>& argv) override {
    start_in_place(argv, G_SPAWN_DEFAULT);
  }

  void cleanup_before_exit() override { std::fflush(nullptr); }

  std::expected<void, std::string> open_with_default_handler(const std::filesystem::path& file) override {
    GError* raw_error = nullptr;
    CHandle<char, g_free> uri(g_filename_to_uri(file.c_str(), nullptr, &raw_error));
    if (uri && g_app_info_launch_default_for_uri(uri.get(), nullptr, &raw_error)) return {};
    CHandle<GError, g_error_free> error(raw_error);
    return std::unexpected(std::string(error ? error->message : "no handler"));
  }

  std::expected<FolderShown, std::string> show_in_folder(const std::filesystem::path& file) override {
    GError* raw_error = nullptr;
    CHandle<char, g_free> uri(g_filename_to_uri(file.c_str(), nullptr, &raw_error));
    CHandle<GDBusConnection, g_object_unref> bus(uri ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error)
                                                     : nullptr);
    if (bus) {
      const char* const uris[] = {uri.get(), nullptr};
      CHandle<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
          bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr,
          &raw_error));
      if (reply) return FolderShown::FileSelected;
    }
    // No file manager answers on the bus: the folder, with whatever opens folders.
    g_clear_error(&raw_error);
    CHandle<char, g_free> folder(g_filename_to_uri(file.parent_path().c_str(), nullptr, &raw_error));
    if (folder && g_app_info_launch_default_for_uri(folder.get(), nullptr, &raw_error)) return FolderShown::FolderOpened;
    CHandle<GError, g_error_free> error(raw_error);
    return std::unexpected(std::string(error ? error->message : "no handler"));
  }

  [[noreturn]] void exit_process(int status) override { end_process(status); }

 private:
  using ActionHandler = void (*)(GSimpleAction*, GVariant*, gpointer);

  static constexpr int kNoDisplayStatus = 101;
  static constexpr int kBusCallTimeoutMs = 5000;

  void add_options() {
    static const GOptionEntry entries[] = {
        {"version", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr, "Print the program's name and version and exit",
         nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    g_application_add_main_option_entries(G_APPLICATION(app_.get()), entries);
    // Plain arguments are the program's own (args_ passes them on at the restart and to an
    // installer); taken here so that GApplication does not refuse them as files to open.
    const GOptionEntry remaining[] = {
        {G_OPTION_REMAINING, 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING_ARRAY, &arguments_, nullptr, nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    g_application_add_main_option_entries(G_APPLICATION(app_.get()), remaining);
    g_application_set_option_context_summary(G_APPLICATION(app_.get()), settings_.description.c_str());
  }

  std::string help_hint() const { return "Run \"" + settings_.program_name + " --help\" to see the options.\n"; }

  // The running instance owns the application id on the session bus; a restarted program
  // must find it free, or it would hand itself to this ending process.
  void release_instance_name() {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_.get()));
    if (!bus) return;
    GError* raw_error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", settings_.identifier.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        kBusCallTimeoutMs, nullptr, &raw_error);
    if (reply) g_variant_unref(reply);
    if (raw_error) {
      CHandle<GError, g_error_free> error(raw_error);
      write_stderr(std::string("restart: releasing the application name failed: ") + error->message + "\n");
    }
  }

  // Runs the pre-exit cleanup, gives up the instance, starts `argv` and ends the process.
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an intermediate
  // child, so the new process is detached from this one; descriptors are not inherited.
  [[noreturn]] void start_in_place(std::vector<std::string> argv, GSpawnFlags flags) {
    cleanup_before_exit();
    release_instance_name();
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    GError* raw_error = nullptr;
    if (!g_spawn_async(nullptr, pointers.data(), nullptr, flags, nullptr, nullptr, nullptr, &raw_error)) {
      CHandle<GError, g_error_free> error(raw_error);
      write_stderr(std::string("restart failed: ") + error->message + "\n");
    }
    end_process(0);
  }

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  bool loop_ended_on_main() {
    std::lock_guard lock(dispatch_mutex_);
    return loop_ended_;
  }

  // Runs `work` on the main thread and returns its result; `fallback` once the main loop has
  // ended (also for callers already waiting when it ends). Callers must hold no lock that
  // main-thread code may take.
  template <class R>
  R on_main(std::function<R()> work, R fallback) {
    if (on_main_thread()) return loop_ended_on_main() ? fallback : work();
    struct Call {
      GtkShellImpl* shell;
      std::function<R()> work;
      std::optional<R> result;
    };
    auto call = std::make_shared<Call>(Call{this, std::move(work), std::nullopt});
    {
      std::lock_guard lock(dispatch_mutex_);
      if (loop_ended_) return fallback;
    }
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto& call = *static_cast<std::shared_ptr<Call>*>(data);
          // Once the loop has ended the caller has stopped waiting and `work` may refer to
          // its finished frame; this runs on the main thread, which alone ends the loop.
          if (call->shell->loop_ended_on_main()) return G_SOURCE_REMOVE;
          R value = call->work();
          {
            std::lock_guard lock(call->shell->dispatch_mutex_);
            call->result.emplace(std::move(value));
          }
          call->shell->dispatch_cv_.notify_all();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Call>(call), [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
    std::unique_lock lock(dispatch_mutex_);
    dispatch_cv_.wait(lock, [&] { return call->result.has_value() || loop_ended_; });
    return call->result ? std::move(*call->result) : fallback;
  }

  Window* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  // A window with a list of allowed commands gets the bridge for those alone.
  BridgeRights rights(const std::string& label) const {
    if (auto limited = settings_.limited_bridge_windows.find(label); limited != settings_.limited_bridge_windows.end()) {
      return {.bridge = true, .allowed_commands = limited->second};
    }
    return {.bridge = std::ranges::find(settings_.bridge_windows, label) != settings_.bridge_windows.end(),
            .allowed_commands = std::nullopt};
  }

  static bool accepts_bridge(const Window& window) {
    const char* uri = webkit_web_view_get_uri(window.view);
    return uri && window.policy.bridge_open(uri);
  }

  static void evaluate(Window& window, const std::string& script) {
    if (auto now = window.policy.run_or_keep(script)) run_script(window, *now);
  }

  static void run_script(Window& window, const std::string& script) {
    webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  void deliver(RunEvent event) {
    if (run_handlers_.on_run_event) run_handlers_.on_run_event(event);
  }

  std::expected<void, std::string> create_on_main(const WindowSpec& spec, const CloseRequestHandler& handler) {
    if (find(spec.label)) return std::unexpected("a window labelled " + spec.label + " already exists");
    if (!find_page(spec.page)) return std::unexpected("no embedded page named " + spec.page);

    auto window = std::unique_ptr<Window>(new Window{.shell = this,
                                                     .label = spec.label,
                                                     .on_close_request = handler,
                                                     .policy = PagePolicy(kAppOrigin, rights(spec.label)),
                                                     .geometry = {}});
    CHandle<WebKitUserContentManager, g_object_unref> content(webkit_user_content_manager_new());
    if (rights(spec.label).bridge) {
      const char* allow[] = {"tsy://localhost/*", nullptr};
      const std::string page_script = bridge::page_script("window.webkit.messageHandlers.tsy");
      WebKitUserScript* script =
          webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(content.get(), script);
      webkit_user_script_unref(script);
      g_signal_connect(content.get(), "script-message-received::tsy", G_CALLBACK(on_script_message), window.get());
      webkit_user_content_manager_register_script_message_handler(content.get(), bridge::kChannel);
    }
    window->content = content.get();

    GtkWidget* toplevel = gtk_application_window_new(app_.get());
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(toplevel), FALSE);
    window->window = GTK_WINDOW(toplevel);
    gtk_window_set_title(window->window, spec.title.c_str());
    add_window_actions(*window, spec);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                              "user-content-manager", content.get(), nullptr));
    window->view = view;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window.get());
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    // The page's load starts its web process, which then starts up while the window is
    // put together.
    std::string uri = std::string(kAppOrigin) + "/" + spec.page;
    window->policy.shell_loads(uri);
    webkit_web_view_load_uri(view, uri.c_str());
    // The main window carries the menu bar; the others are its dialogs.
    const bool is_main = spec.label == settings_.main_window;
    GtkWidget* menu_bar = is_main ? gtk_menu_bar_new_from_model(G_MENU_MODEL(menu_bar_.get())) : nullptr;
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (menu_bar) {
      describe_menu_bar_items(GTK_MENU_SHELL(menu_bar), G_MENU_MODEL(menu_bar_.get()));
      gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(toplevel), box);
    gtk_widget_show_all(box);

    // Sizes are those of the page area; the menu bar comes on top of them.
    if (spec.resizable) {
      gtk_widget_set_size_request(GTK_WIDGET(view), spec.min_width > 0 ? spec.min_width : -1,
                                  spec.min_height > 0 ? spec.min_height : -1);
      int bar_height = 0;
      if (menu_bar) gtk_widget_get_preferred_height(menu_bar, nullptr, &bar_height);
      if (spec.width > 0 && spec.height > 0) {
        gtk_window_set_default_size(window->window, spec.width, spec.height + bar_height);
      }
      if (is_main) restore_geometry(*window, spec, bar_height);
    } else {
      gtk_widget_set_size_request(GTK_WIDGET(view), spec.width > 0 ? spec.width : -1,
                                  spec.height > 0 ? spec.height : -1);
      gtk_window_set_resizable(window->window, FALSE);
    }
    if (!spec.minimizable) {
      // X11 has no per-window "no minimize" switch: a dialog-type window gets no minimize
      // button from common window managers, and the Motif hints set on realize withdraw
      // the function from those that read them.
      gtk_window_set_type_hint(window->window, GDK_WINDOW_TYPE_HINT_DIALOG);
      g_signal_connect_after(toplevel, "realize", G_CALLBACK(on_realize_without_minimize), nullptr);
    }
    Window* parent = is_main ? nullptr : find(settings_.main_window);
    if (parent) gtk_window_set_transient_for(window->window, parent->window);
    if (spec.centred) gtk_window_set_position(window->window, parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    // A link dropped on a dialog's page would take it away from its page.
    if (!is_main) gtk_drag_dest_unset(GTK_WIDGET(view));
    gtk_widget_grab_focus(GTK_WIDGET(view));

    if (is_main) {
      g_signal_connect_after(toplevel, "draw", G_CALLBACK(on_main_window_drawn), this);
      g_signal_connect(view, "load-changed", G_CALLBACK(on_main_page_loaded), this);
    }
    g_signal_connect(toplevel, "delete-event", G_CALLBACK(on_delete_event), window.get());
    g_signal_connect(toplevel, "destroy", G_CALLBACK(on_destroy), window.get());

    Window* raw = window.get();
    windows_.emplace(spec.label, std::move(window));
    gtk_widget_show(toplevel);
    gtk_window_present(raw->window);
    if (is_main) mark_startup("window-created");
    return {};
  }

  // The web context, set up when the first window needs it rather than at start-up: it
  // takes a while, which the program's ready handler may spend on other work first.
  static WebKitWebContext* web_context() {
    static WebKitWebContext* const context = [] {
      WebKitWebContext* made = webkit_web_context_get_default();
      if (startup_timeline_enabled()) {
        g_signal_connect(made, "initialize-web-extensions",
                         G_CALLBACK(+[](WebKitWebContext*, gpointer) { mark_startup("web-process-launch"); }), nullptr);
      }
      webkit_web_context_register_uri_scheme(made, kScheme, serve_page, nullptr, nullptr);
      return made;
    }();
    return context;
  }

  void add_window_actions(Window& window, const WindowSpec& spec) {
    static const GActionEntry entries[] = {
        {"close", on_close_action, nullptr, nullptr, nullptr, {}},
        {"minimize", on_minimize_action, nullptr, nullptr, nullptr, {}},
        {"maximize", on_maximize_action, nullptr, nullptr, nullptr, {}},
        {"undo", on_edit_action, nullptr, nullptr, nullptr, {}},
        {"redo", on_edit_action, nullptr, nullptr, nullptr, {}},
        {"cut", on_edit_action, nullptr, nullptr, nullptr, {}},
        {"copy", on_edit_action, nullptr, nullptr, nullptr, {}},
        {"paste", on_edit_action, nullptr, nullptr, nullptr, {}},
        {"select-all", on_edit_action, nullptr, nullptr, nullptr, {}},
        {"zoom-in", on_zoom_action, nullptr, nullptr, nullptr, {}},
        {"zoom-out", on_zoom_action, nullptr, nullptr, nullptr, {}},
        {"zoom-reset", on_zoom_action, nullptr, nullptr, nullptr, {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(window.window), entries, G_N_ELEMENTS(entries), &window);
    auto disable = [&](const char* name) {
      GAction* action = g_action_map_lookup_action(G_ACTION_MAP(window.window), name);
      g_simple_action_set_enabled(G_SIMPLE_ACTION(action), FALSE);
    };
    if (!spec.minimizable) disable("minimize");
    if (!spec.resizable) disable("maximize");
    if (spec.label != settings_.main_window) {
      for (const char* zoom : {"zoom-in", "zoom-out", "zoom-reset"}) disable(zoom);
    }
  }

  // Runs the window's close-request handler; when it allows the close, destroys the window
  // and then tells the run handlers. The close button and request_close both come here.
  void close_requested(const std::string& label) {
    Window* window = find(label);
    if (!window) return;
    CloseRequestHandler handler = window->on_close_request;
    if (handler && !handler()) return;
    if (label == settings_.main_window && window->geometry.width > 0) save_geometry(window->geometry);
    // The window goes first, so that whatever the run handlers wait for (a backend given time
    // to save) happens after the user has seen it close.
    gtk_widget_destroy(GTK_WIDGET(window->window));
    gdk_display_flush(gdk_display_get_default());
    if (run_handlers_.on_close_requested) run_handlers_.on_close_requested(label);
  }

  std::expected<void, std::string> set_menu_on_main(const Submenu& extra) {
    if (auto checked = check_submenu(extra); !checked) return checked;
    for (const auto& name : extra_actions_) g_action_map_remove_action(G_ACTION_MAP(app_.get()), name.c_str());
    extra_actions_.clear();
    for (const auto& item : extra.items) {
      CHandle<GSimpleAction, g_object_unref> action(g_simple_action_new(item.id.c_str(), nullptr));
      g_simple_action_set_enabled(action.get(), extra.enabled && item.enabled);
      g_signal_connect(action.get(), "activate", G_CALLBACK(on_extra_action), this);
      g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(action.get()));
      extra_actions_.push_back(item.id);
      std::string detailed = "app." + item.id;
      const char* accels[] = {item.accelerator.empty() ? nullptr : item.accelerator.c_str(), nullptr};
      gtk_application_set_accels_for_action(app_.get(), detailed.c_str(), accels);
    }
    fill_menu_bar(menu_bar_.get(), settings_.product_name, &extra);
    return {};
  }

  void answer(const std::string& label, const bridge::Message& message) {
    Window* window = find(label);
    const char* uri = window ? webkit_web_view_get_uri(window->view) : nullptr;
    if (!uri) return;
    CommandHandler handler;
    {
      std::lock_guard lock(handlers_mutex_);
      handler = command_handler_;
    }
    auto script = window->policy.answer(message, uri, label, settings_.version, handler);
    // The command may have closed or navigated the window.
    window = find(label);
    if (script && window && accepts_bridge(*window)) evaluate(*window, *script);
  }

  // GTK callbacks, all on the main thread.

  // Before the instance registers: answers --version, then opens the display. Returns the
  // exit status, or -1 to go on.
  static gint on_handle_local_options(GApplication*, GVariantDict* options, gpointer data) {
    auto* self = static_cast<GtkShellImpl*>(data);
    self->options_read_ = true;
    if (g_variant_dict_contains(options, "version")) {
      std::printf("%s %s\n", self->settings_.program_name.c_str(), self->settings_.version.c_str());
      return 0;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
      if (self->hooks_.on_no_display) self->hooks_.on_no_display("cannot open the display");
      return kNoDisplayStatus;
    }
    mark_startup("gtk-init");
    register_instance(G_APPLICATION(self->app_.get()));
    return -1;
  }

  // A launch while the running instance is ending finds the name still its own, and the
  // instance gone before it answers ("Message recipient disconnected…", or no owner left to
  // ask): the name is free a moment later, so the launch tries again, for up to 2 s. Another
  // failure is left to g_application_run, which says it and ends the launch.
  static void register_instance(GApplication* app) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      GError* raw = nullptr;
      if (g_application_register(app, nullptr, &raw)) return;
      const CHandle<GError, g_error_free> error(raw);
      if (!g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) &&
          !g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) {
        return;
      }
      g_usleep(100 * 1000);
    }
  }

  static void on_startup(GApplication*, gpointer data) {
    auto* self = static_cast<GtkShellImpl*>(data);
    self->started_ = true;
    mark_startup("registered");
    static const GActionEntry entries[] = {
        {kQuitAction, on_quit_action, nullptr, nullptr, nullptr, {}},
        {kAboutAction, on_about_action, nullptr, nullptr, nullptr, {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(self->app_.get()), entries, G_N_ELEMENTS(entries), self);
    const char* quit[] = {"<Primary>q", nullptr};
    const char* close[] = {"<Primary>w", nullptr};
    const char* zoom_in[] = {"<Primary>plus", "<Primary>equal", "<Primary>KP_Add", nullptr};
    const char* zoom_out[] = {"<Primary>minus", "<Primary>KP_Subtract", nullptr};
    const char* zoom_reset[] = {"<Primary>0", "<Primary>KP_0", nullptr};
    gtk_application_set_accels_for_action(self->app_.get(), "app.quit", quit);
    gtk_application_set_accels_for_action(self->app_.get(), "win.close", close);
    gtk_application_set_accels_for_action(self->app_.get(), "win.zoom-in", zoom_in);
    gtk_application_set_accels_for_action(self->app_.get(), "win.zoom-out", zoom_out);
    gtk_application_set_accels_for_action(self->app_.get(), "win.zoom-reset", zoom_reset);
    // The icon theme's own copy comes first; the compiled-in one serves where none is installed.
    // The windows get it once the main window has shown (set_window_icons).
    tsy_icons_register_resource();
    gtk_icon_theme_add_resource_path(gtk_icon_theme_get_default(), kIconResourcePath);
    // Also exports the menu on the session bus next to the app actions.
    gtk_application_set_menubar(self->app_.get(), G_MENU_MODEL(self->menu_bar_.get()));
  }

  static void on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<GtkShellImpl*>(data);
    if (self->activated_) {
      self->second_launch();
      return;
    }
    self->activated_ = true;
    // Keeps the application alive while the ready handler creates the first windows.
    g_application_hold(G_APPLICATION(self->app_.get()));
    if (self->hooks_.on_ready) self->hooks_.on_ready();
    self->deliver(RunEvent::Ready);
    g_application_release(G_APPLICATION(self->app_.get()));
  }

  // Another launch activated this instance: the user wants to see the program.
  void second_launch() {
    Window* main = find(settings_.main_window);
    if (main) gtk_window_present(main->window);
    if (hooks_.on_second_launch) {
      hooks_.on_second_launch(main ? "second launch: main window raised" : "second launch: no main window");
    }
  }

  static void on_window_removed(GtkApplication* app, GtkWindow*, gpointer data) {
    if (gtk_application_get_windows(app) == nullptr) static_cast<GtkShellImpl*>(data)->deliver(RunEvent::ExitRequested);
  }

  // Loading the icon at every size the theme has and sending it to the X server takes the
  // main thread 30-45 ms: inside the main window's first show it delayed the window, and
  // while the first page loads it is the web process's start-up that waits for the main
  // thread. Done once that page has loaded.
  static gboolean set_window_icons(gpointer data) {
    auto* self = static_cast<GtkShellImpl*>(data);
    const char* name = self->settings_.identifier.c_str();
    gtk_window_set_default_icon_name(name);  // the windows created from now on
    // A window realised without a default icon does not take one set later.
    if (Window* main = self->find(self->settings_.main_window)) gtk_window_set_icon_name(main->window, name);
    return G_SOURCE_REMOVE;
  }

  // The main window's first page has loaded (a failed load counts too): the icons' turn.
  static void on_main_page_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_main_page_loaded), data);
    g_idle_add_full(G_PRIORITY_LOW, set_window_icons, data, nullptr);
  }

  static gboolean on_main_window_drawn(GtkWidget* toplevel, cairo_t*, gpointer data) {
    auto* self = static_cast<GtkShellImpl*>(data);
    g_signal_handlers_disconnect_by_func(toplevel, reinterpret_cast<gpointer>(on_main_window_drawn), data);
    if (self->hooks_.on_main_window_shown) self->hooks_.on_main_window_shown();
    return FALSE;
  }

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    std::string label = window->label;
    window->shell->close_requested(label);
    return TRUE;  // close_requested destroyed the window or refused the close
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (startup_timeline_enabled()) mark_main_page(*window, event);
    if (event == WEBKIT_LOAD_STARTED) window->policy.load_started();
    if (event != WEBKIT_LOAD_FINISHED) return;
    for (const auto& script : window->policy.load_finished()) run_script(*window, script);
  }

  // The start-up timeline's points of the main window: its own page (the loading page)
  // committed, finished and first drawn after that, and the backend's page committed.
  static void mark_main_page(Window& window, WebKitLoadEvent event) {
    if (window.label != window.shell->settings_.main_window) return;
    const char* uri = webkit_web_view_get_uri(window.view);
    const bool own_page = uri && bridge::is_app_page(uri, kAppOrigin);
    if (event == WEBKIT_LOAD_STARTED) mark_startup(own_page ? "loading-page-started" : "backend-page-started");
    if (event == WEBKIT_LOAD_COMMITTED) mark_startup(own_page ? "loading-page-committed" : "backend-page-committed");
    if (event != WEBKIT_LOAD_FINISHED || !own_page) return;
    mark_startup("loading-page-finished");
    g_signal_connect_after(window.view, "draw", G_CALLBACK(on_first_draw), nullptr);
  }

  static gboolean on_first_draw(GtkWidget* view, cairo_t*, gpointer) {
    mark_startup("loading-page-painted");
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_draw), nullptr);
    return FALSE;
  }

  // The page policy decides; links that leave the window go to the desktop's default handler.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* window = static_cast<Window*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view url = uri ? uri : "";
    const bool user_gesture = webkit_navigation_action_is_user_gesture(action);
    const bool by_page =
        user_gesture || webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_OTHER;
    const auto decided = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION
                             ? window->policy.navigation(url, by_page, user_gesture)
                             : window->policy.new_window(url, user_gesture);
    if (decided == PagePolicy::Decision::Load) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (decided == PagePolicy::Decision::OpenOutside) open_link_elsewhere(uri);
    return TRUE;
  }

  // An application's context menu: editing and copying, without navigation or inspection.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    static const std::set<WebKitContextMenuAction> kept{
        WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,  WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD, WEBKIT_CONTEXT_MENU_ACTION_COPY,
        WEBKIT_CONTEXT_MENU_ACTION_CUT,                      WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,      WEBKIT_CONTEXT_MENU_ACTION_DELETE,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,               WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
        WEBKIT_CONTEXT_MENU_ACTION_UNICODE,                  WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
        WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,           WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
        WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,          WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
        WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR,
    };
    std::vector<WebKitContextMenuItem*> items;
    for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
      items.push_back(static_cast<WebKitContextMenuItem*>(node->data));
    }
    // Keeps the wanted items, with one separator between groups and none at the ends.
    bool separator_due = false, any_kept = false;
    for (WebKitContextMenuItem* item : items) {
      if (webkit_context_menu_item_is_separator(item)) {
        separator_due = any_kept;
        webkit_context_menu_remove(menu, item);
      } else if (!kept.contains(webkit_context_menu_item_get_stock_action(item))) {
        webkit_context_menu_remove(menu, item);
      } else {
        if (separator_due) {
          webkit_context_menu_insert(menu, webkit_context_menu_item_new_separator(),
                                     static_cast<gint>(g_list_index(webkit_context_menu_get_items(menu), item)));
        }
        separator_due = false;
        any_kept = true;
      }
    }
    return any_kept ? FALSE : TRUE;  // TRUE: no menu at all
  }

  // The last start's size (never below the minimum), position (only where a monitor shows
  // part of the window) and maximised state.
  void restore_geometry(Window& window, const WindowSpec& spec, int bar_height) {
    g_signal_connect(window.window, "configure-event", G_CALLBACK(on_configure), &window);
    g_signal_connect(window.window, "window-state-event", G_CALLBACK(on_window_state), &window);
    const auto file = window_state_file(settings_.identifier);
    const auto saved = file ? load_window_geometry(*file) : std::nullopt;
    if (!saved) return;
    const WindowGeometry geometry = restored_size(*saved, spec.min_width, spec.min_height, bar_height);
    gtk_window_set_default_size(window.window, geometry.width, geometry.height);
    if (on_some_monitor(GdkRectangle{geometry.x, geometry.y, geometry.width, geometry.height})) {
      gtk_window_move(window.window, geometry.x, geometry.y);
    }
    if (geometry.maximized) gtk_window_maximize(window.window);
  }

  void save_geometry(const WindowGeometry& geometry) const {
    auto file = window_state_file(settings_.identifier);
    auto saved = file ? save_window_geometry(*file, geometry) : std::unexpected(file.error());
    if (!saved) write_stderr("saving the window geometry failed: " + saved.error() + "\n");
  }

  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    auto& geometry = window->geometry;
    if (!geometry.maximized) {
      gtk_window_get_size(window->window, &geometry.width, &geometry.height);
      gtk_window_get_position(window->window, &geometry.x, &geometry.y);
    }
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<Window*>(data)->geometry.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    g_signal_handlers_disconnect_by_data(window->content, window);
    g_signal_handlers_disconnect_by_data(window->view, window);
    g_signal_handlers_disconnect_by_data(window->window, window);
    window->shell->windows_.erase(window->label);  // frees `window`
  }

  static void on_realize_without_minimize(GtkWidget* widget, gpointer) {
    gdk_window_set_functions(gtk_widget_get_window(widget),
                             static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MINIMIZE));
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* window = static_cast<Window*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value) || !accepts_bridge(*window)) return;
    CHandle<char, g_free> text(jsc_value_to_string(value));
    auto message = bridge::parse_message(text.get());
    if (!message) return;
    // Commands run from the main loop, not inside WebKit's signal: a command may close
    // the very window that sent it.
    struct Queued {
      GtkShellImpl* shell;
      std::string label;
      bridge::Message message;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* queued = static_cast<Queued*>(data);
          queued->shell->answer(queued->label, queued->message);
          return G_SOURCE_REMOVE;
        },
        new Queued{window->shell, window->label, std::move(*message)},
        [](gpointer data) { delete static_cast<Queued*>(data); });
  }

  static void on_extra_action(GSimpleAction* action, GVariant*, gpointer data) {
    auto* self = static_cast<GtkShellImpl*>(data);
    MenuHandler handler;
    {
      std::lock_guard lock(self->handlers_mutex_);
      handler = self->menu_handler_;
    }
    if (handler) handler(g_action_get_name(G_ACTION(action)));
  }

  static void on_quit_action(GSimpleAction*, GVariant*, gpointer data) {
    auto* self = static_cast<GtkShellImpl*>(data);
    std::vector<std::string> labels;
    for (const auto& [label, window] : self->windows_) labels.push_back(label);
    for (const auto& label : labels) self->close_requested(label);
  }

  static void on_about_action(GSimpleAction*, GVariant*, gpointer data) {
    auto* self = static_cast<GtkShellImpl*>(data);
    gtk_show_about_dialog(gtk_application_get_active_window(self->app_.get()), "program-name",
                          self->settings_.product_name.c_str(), "version", self->settings_.version.c_str(),
                          "comments", self->settings_.description.c_str(), "logo-icon-name",
                          self->settings_.identifier.c_str(), nullptr);
  }

  static void on_close_action(GSimpleAction*, GVariant*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    std::string label = window->label;
    window->shell->close_requested(label);
  }

  static void on_minimize_action(GSimpleAction*, GVariant*, gpointer data) {
    gtk_window_iconify(static_cast<Window*>(data)->window);
  }

  static void on_maximize_action(GSimpleAction*, GVariant*, gpointer data) {
    GtkWindow* window = static_cast<Window*>(data)->window;
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
  }

  static void on_zoom_action(GSimpleAction* action, GVariant*, gpointer data) {
    constexpr double kStep = 1.1, kSmallest = 0.3, kLargest = 3.0;
    WebKitWebView* view = static_cast<Window*>(data)->view;
    const std::string name = g_action_get_name(G_ACTION(action));
    double level = webkit_web_view_get_zoom_level(view);
    if (name == "zoom-in") level = std::min(level * kStep, kLargest);
    if (name == "zoom-out") level = std::max(level / kStep, kSmallest);
    if (name == "zoom-reset") level = 1.0;
    webkit_web_view_set_zoom_level(view, level);
  }

  static void on_edit_action(GSimpleAction* action, GVariant*, gpointer data) {
    static const std::map<std::string, const char*, std::less<>> commands{
        {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    auto it = commands.find(g_action_get_name(G_ACTION(action)));
    if (it != commands.end()) webkit_web_view_execute_editing_command(static_cast<Window*>(data)->view, it->second);
  }

  const ShellSettings settings_;
  const std::thread::id main_thread_;
  std::vector<std::string> args_;
  const std::expected<std::filesystem::path, std::string> executable_;
  const std::expected<std::filesystem::path, std::string> resource_dir_;
  CHandle<GtkApplication, g_object_unref> app_;
  CHandle<GMenu, g_object_unref> menu_bar_;

  // Main thread only.
  std::map<std::string, std::unique_ptr<Window>> windows_;
  std::vector<std::string> extra_actions_;
  RunHooks hooks_;
  RunHandlers run_handlers_;
  bool options_read_ = false;
  bool started_ = false;  // this process is the running instance
  bool activated_ = false;
  gchar** arguments_ = nullptr;  // the plain arguments, unused (args_ holds them); never freed

  std::mutex handlers_mutex_;
  MenuHandler menu_handler_;
  CommandHandler command_handler_;

  std::mutex dispatch_mutex_;
  std::condition_variable dispatch_cv_;
  bool loop_ended_ = false;
};

}  // namespace

std::expected<std::unique_ptr<AppShell>, std::string> make_app_shell(ShellSettings settings, int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (!g_application_id_is_valid(settings.identifier.c_str())) {
    return std::unexpected("invalid application identifier: " + settings.identifier);
  }
  return std::make_unique<GtkShellImpl>(std::move(settings), std::move(args));
}

}  // namespace tsy::platform
