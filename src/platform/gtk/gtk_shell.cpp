#include "platform/app_shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/gtk/app_pages.h"
#include "platform/gtk/context_menu.h"
#include "platform/gtk/link_opener.h"
#include "platform/gtk/menu_model.h"
#include "platform/gtk/single_instance.h"
#include "platform/shell/page_bridge.h"
#include "platform/shell/shell_core.h"
#include "platform/startup_timeline.h"
#include "util/c_handle.h"

// Generated with the icon bundle (see CMakeLists.txt).
extern "C" void tsy_icons_register_resource(void);

namespace tsy::platform {
namespace {

constexpr const char* kIconResourcePath = "/com/mallowfen/tsy-desktop/icons";

class GtkShellImpl;

// A window and its page. Lives from create_window until the window's "destroy" signal.
struct Window : ShellWindow {
  Window(Start start, GtkShellImpl* shell) : ShellWindow(std::move(start)), shell(shell) {}
  GtkShellImpl* shell;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
};

Window& gtk(ShellWindow& window) { return static_cast<Window&>(window); }
const Window& gtk(const ShellWindow& window) { return static_cast<const Window&>(window); }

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

class GtkShellImpl final : public ShellCore {
 public:
  GtkShellImpl(ShellSettings settings, std::vector<std::string> args)
      : ShellCore(std::move(settings), MenuDesktop::Gnome, kAppOrigin),
        args_(std::move(args)),
        executable_(executable_path()),
        // One instance per user session: a later launch activates the first one.
        app_(gtk_application_new(this->settings().identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS)),
        menu_model_(g_menu_new()) {
    // The main thread owns the default main context for good, so that work queued from
    // another thread waits for it, also before and after the loop runs.
    g_main_context_acquire(g_main_context_default());
    fill_menu_model(menu_model_.get(), menu());
  }

  [[noreturn]] void run(RunHooks hooks, RunHandlers handlers) override {
    keep_run_handlers(std::move(hooks), std::move(handlers));
    add_options();
    g_signal_connect(app_.get(), "handle-local-options", G_CALLBACK(on_handle_local_options), this);
    g_signal_connect(app_.get(), "startup", G_CALLBACK(on_startup), this);
    g_signal_connect(app_.get(), "activate", G_CALLBACK(on_activate), this);
    g_signal_connect(app_.get(), "window-removed", G_CALLBACK(on_window_removed), this);
    std::vector<std::string> args = args_;
    if (args.empty()) args.push_back(settings().program_name);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int status = g_application_run(G_APPLICATION(app_.get()), static_cast<int>(args.size()), argv.data());
    // Not the running instance: the options were answered, refused, or the launch went to
    // the instance already running. GApplication ends a failed option parse with status 1
    // before asking handle-local-options.
    if (!started_ && !options_read_) write_stderr(help_hint());
    if (!started_) end_process(options_read_ ? status : kUsageStatus);
    loop_ended();
    deliver(RunEvent::Exit);
    end_process(0);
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

  [[noreturn]] void exit_process(int status) override { end_process(status); }

 private:
  static constexpr int kNoDisplayStatus = 101;

  // --- The core's hooks.

  bool has_page(const std::string& name) override { return find_page(name) != nullptr; }

  std::expected<std::unique_ptr<ShellWindow>, std::string> open_window(ShellWindow::Start start,
                                                                     const std::string& page_url) override {
    auto window = std::make_unique<Window>(std::move(start), this);
    const WindowSpec& spec = window->spec;
    CHandle<WebKitUserContentManager, g_object_unref> content(webkit_user_content_manager_new());
    if (rights(spec).bridge) {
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
    add_window_actions(*window);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                              "user-content-manager", content.get(), nullptr));
    window->view = view;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window.get());
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());
    g_signal_connect(view, "context-menu", G_CALLBACK(keep_editing_items), nullptr);
    // The page's load starts its web process, which then starts up while the window is
    // put together.
    webkit_web_view_load_uri(view, page_url.c_str());
    // The main window carries the menu bar; the others are its dialogs.
    const bool is_main = window->is_main();
    GtkWidget* menu_bar = is_main ? gtk_menu_bar_new_from_model(G_MENU_MODEL(menu_model_.get())) : nullptr;
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (menu_bar) {
      describe_menu_bar_items(GTK_MENU_SHELL(menu_bar), G_MENU_MODEL(menu_model_.get()));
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
      if (is_main) restore_geometry(*window, bar_height);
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
    ShellWindow* parent = is_main ? nullptr : main_window();
    if (parent) gtk_window_set_transient_for(window->window, gtk(*parent).window);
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
    gtk_widget_show(toplevel);
    gtk_window_present(window->window);
    return window;
  }

  bool load(ShellWindow& window, const std::string& url) override {
    webkit_web_view_load_uri(gtk(window).view, url.c_str());
    return true;
  }

  void run_script(ShellWindow& window, const std::string& script) override {
    webkit_web_view_evaluate_javascript(gtk(window).view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  std::string current_url(const ShellWindow& window) override {
    const char* uri = webkit_web_view_get_uri(gtk(window).view);
    return uri ? uri : "";
  }

  void present(ShellWindow& window) override { gtk_window_present(gtk(window).window); }

  void hide(ShellWindow& window) override {
    gtk_widget_hide(GTK_WIDGET(gtk(window).window));
    gdk_display_flush(gdk_display_get_default());
  }

  void destroy(ShellWindow& window) override {
    gtk_widget_destroy(GTK_WIDGET(gtk(window).window));
    gdk_display_flush(gdk_display_get_default());
  }

  void window_command(ShellWindow& shell_window, MenuCommand command) override {
    static const std::map<MenuCommand, const char*> kEditing{
        {MenuCommand::Undo, WEBKIT_EDITING_COMMAND_UNDO},   {MenuCommand::Redo, WEBKIT_EDITING_COMMAND_REDO},
        {MenuCommand::Cut, WEBKIT_EDITING_COMMAND_CUT},     {MenuCommand::Copy, WEBKIT_EDITING_COMMAND_COPY},
        {MenuCommand::Paste, WEBKIT_EDITING_COMMAND_PASTE}, {MenuCommand::SelectAll, WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    constexpr double kStep = 1.1, kSmallest = 0.3, kLargest = 3.0;
    Window& window = gtk(shell_window);
    const double level = webkit_web_view_get_zoom_level(window.view);
    switch (command) {
      case MenuCommand::Minimize: gtk_window_iconify(window.window); return;
      case MenuCommand::Maximize:
        if (gtk_window_is_maximized(window.window)) {
          gtk_window_unmaximize(window.window);
        } else {
          gtk_window_maximize(window.window);
        }
        return;
      case MenuCommand::ZoomIn: webkit_web_view_set_zoom_level(window.view, std::min(level * kStep, kLargest)); return;
      case MenuCommand::ZoomOut: webkit_web_view_set_zoom_level(window.view, std::max(level / kStep, kSmallest)); return;
      case MenuCommand::ZoomReset: webkit_web_view_set_zoom_level(window.view, 1.0); return;
      default:
        if (auto editing = kEditing.find(command); editing != kEditing.end()) {
          webkit_web_view_execute_editing_command(window.view, editing->second);
        }
        return;
    }
  }

  void show_about(ShellWindow*) override {
    gtk_show_about_dialog(gtk_application_get_active_window(app_.get()), "program-name",
                          settings().product_name.c_str(), "version", settings().version.c_str(), "comments",
                          settings().description.c_str(), "logo-icon-name", settings().identifier.c_str(), nullptr);
  }

  void menu_changed() override {
    for (const auto& name : program_actions_) g_action_map_remove_action(G_ACTION_MAP(app_.get()), name.c_str());
    program_actions_.clear();
    for (const MenuColumn& column : menu()) {
      for (const MenuEntry& entry : column.entries) {
        if (entry.command != MenuCommand::Program) continue;
        CHandle<GSimpleAction, g_object_unref> action(g_simple_action_new(entry.program_id.c_str(), nullptr));
        g_simple_action_set_enabled(action.get(), column.enabled && entry.enabled);
        g_signal_connect(action.get(), "activate", G_CALLBACK(on_app_action), this);
        g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(action.get()));
        program_actions_.push_back(entry.program_id);
        const std::string detailed = action_of(entry);
        const char* accels[] = {entry.key.empty() ? nullptr : entry.key.c_str(), nullptr};
        gtk_application_set_accels_for_action(app_.get(), detailed.c_str(), accels);
      }
    }
    fill_menu_model(menu_model_.get(), menu());
  }

  void wake() override {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          static_cast<GtkShellImpl*>(data)->run_queued_work();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  // --- Start-up, instance and restart.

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
    g_application_set_option_context_summary(G_APPLICATION(app_.get()), settings().description.c_str());
  }

  std::string help_hint() const { return "Run \"" + settings().program_name + " --help\" to see the options.\n"; }

  // Runs the pre-exit cleanup, gives up the instance, starts `argv` and ends the process.
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an intermediate
  // child, so the new process is detached from this one; descriptors are not inherited.
  [[noreturn]] void start_in_place(std::vector<std::string> argv, GSpawnFlags flags) {
    cleanup_before_exit();
    release_instance_name(G_APPLICATION(app_.get()), settings().identifier);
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

  // --- GTK callbacks, all on the main thread.

  // Before the instance registers: answers --version, then opens the display. Returns the
  // exit status, or -1 to go on.
  static gint on_handle_local_options(GApplication*, GVariantDict* options, gpointer data) {
    auto* self = static_cast<GtkShellImpl*>(data);
    self->options_read_ = true;
    if (g_variant_dict_contains(options, "version")) {
      std::printf("%s %s\n", self->settings().program_name.c_str(), self->settings().version.c_str());
      return 0;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
      if (self->hooks().on_no_display) self->hooks().on_no_display("cannot open the display");
      return kNoDisplayStatus;
    }
    mark_startup("gtk-init");
    register_instance(G_APPLICATION(self->app_.get()));
    return -1;
  }

  static void on_startup(GApplication*, gpointer data) {
    auto* self = static_cast<GtkShellImpl*>(data);
    self->started_ = true;
    mark_startup("registered");
    static const GActionEntry entries[] = {
        {"quit", on_app_action, nullptr, nullptr, nullptr, {}},
        {"about", on_app_action, nullptr, nullptr, nullptr, {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(self->app_.get()), entries, G_N_ELEMENTS(entries), self);
    // The keys the menu binds; zooming also answers the keypad's keys and "=", as GNOME's
    // programs do. The program's items get theirs with the program's submenu.
    static const std::map<std::string, std::vector<const char*>, std::less<>> kAlsoBound{
        {"win.zoom-in", {"<Primary>equal", "<Primary>KP_Add"}},
        {"win.zoom-out", {"<Primary>KP_Subtract"}},
        {"win.zoom-reset", {"<Primary>KP_0"}},
    };
    for (const MenuColumn& column : self->menu()) {
      for (const MenuEntry& entry : column.entries) {
        if (entry.command == MenuCommand::Program || entry.key_use != KeyUse::Bound || entry.key.empty()) continue;
        const std::string action = action_of(entry);
        std::vector<const char*> accels{entry.key.c_str()};
        if (auto also = kAlsoBound.find(action); also != kAlsoBound.end()) {
          accels.insert(accels.end(), also->second.begin(), also->second.end());
        }
        accels.push_back(nullptr);
        gtk_application_set_accels_for_action(self->app_.get(), action.c_str(), accels.data());
      }
    }
    // The icon theme's own copy comes first; the compiled-in one serves where none is installed.
    // The windows get it once the main window has shown (set_window_icons).
    tsy_icons_register_resource();
    gtk_icon_theme_add_resource_path(gtk_icon_theme_get_default(), kIconResourcePath);
    // Also exports the menu on the session bus next to the app actions.
    gtk_application_set_menubar(self->app_.get(), G_MENU_MODEL(self->menu_model_.get()));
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
    if (self->hooks().on_ready) self->hooks().on_ready();
    self->deliver(RunEvent::Ready);
    g_application_release(G_APPLICATION(self->app_.get()));
  }

  // The loop ends with the application's last window (an About box too).
  static void on_window_removed(GtkApplication* app, GtkWindow*, gpointer data) {
    if (gtk_application_get_windows(app) == nullptr) static_cast<GtkShellImpl*>(data)->deliver(RunEvent::ExitRequested);
  }

  // Loading the icon at every size the theme has and sending it to the X server takes the
  // main thread 30-45 ms: inside the main window's first show it delayed the window, and
  // while the first page loads it is the web process's start-up that waits for the main
  // thread. Done once that page has loaded.
  static gboolean set_window_icons(gpointer data) {
    auto* self = static_cast<GtkShellImpl*>(data);
    const char* name = self->settings().identifier.c_str();
    gtk_window_set_default_icon_name(name);  // the windows created from now on
    // A window realised without a default icon does not take one set later.
    if (ShellWindow* main = self->main_window()) gtk_window_set_icon_name(gtk(*main).window, name);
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
    if (self->hooks().on_main_window_shown) self->hooks().on_main_window_shown();
    return FALSE;
  }

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->shell->close_requested(window->label());
    return TRUE;  // close_requested destroyed the window or refused the close
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (startup_timeline_enabled()) mark_main_page(*window, event);
    if (event == WEBKIT_LOAD_STARTED) window->shell->load_started(*window);
    if (event == WEBKIT_LOAD_FINISHED) window->shell->load_finished(*window);
  }

  // The start-up timeline's points of the main window: its own page (the loading page)
  // committed, finished and first drawn after that, and the backend's page committed.
  static void mark_main_page(Window& window, WebKitLoadEvent event) {
    if (!window.is_main()) return;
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

  // The last start's size (never below the minimum), position (only where a monitor shows
  // part of the window) and maximised state.
  void restore_geometry(Window& window, int bar_height) {
    g_signal_connect(window.window, "configure-event", G_CALLBACK(on_configure), &window);
    g_signal_connect(window.window, "window-state-event", G_CALLBACK(on_window_state), &window);
    const auto saved = saved_geometry();
    if (!saved) return;
    const WindowGeometry geometry = restored_size(*saved, window.spec.min_width, window.spec.min_height, bar_height);
    gtk_window_set_default_size(window.window, geometry.width, geometry.height);
    if (on_some_monitor(GdkRectangle{geometry.x, geometry.y, geometry.width, geometry.height})) {
      gtk_window_move(window.window, geometry.x, geometry.y);
    }
    if (geometry.maximized) gtk_window_maximize(window.window);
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
    window->shell->window_gone(window->label());  // frees `window`
  }

  static void on_realize_without_minimize(GtkWidget* widget, gpointer) {
    gdk_window_set_functions(gtk_widget_get_window(widget),
                             static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MINIMIZE));
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* window = static_cast<Window*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    CHandle<char, g_free> text(jsc_value_to_string(value));
    window->shell->page_message(*window, text.get(), window->shell->current_url(*window));
  }

  // "app.quit", "app.about" and the program's items.
  static void on_app_action(GSimpleAction* action, GVariant*, gpointer data) {
    auto* self = static_cast<GtkShellImpl*>(data);
    const MenuEntry* entry = entry_of(self->menu(), g_action_get_name(G_ACTION(action)));
    if (entry) self->menu_chosen(nullptr, *entry);
  }

  // The "win." actions, on the window whose menu or key chose them.
  static void on_window_action(GSimpleAction* action, GVariant*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (const MenuEntry* entry = entry_of(window->shell->menu(), g_action_get_name(G_ACTION(action)))) {
      window->shell->menu_chosen(window, *entry);
    }
  }

  void add_window_actions(Window& window) {
    std::vector<std::string> names;
    for (const MenuColumn& column : menu()) {
      for (const MenuEntry& entry : column.entries) {
        const std::string action = action_of(entry);
        if (action.starts_with("win.")) names.push_back(action.substr(4));
      }
    }
    for (const auto& name : names) {
      if (g_action_map_lookup_action(G_ACTION_MAP(window.window), name.c_str())) continue;
      const GActionEntry entry{name.c_str(), on_window_action, nullptr, nullptr, nullptr, {}};
      g_action_map_add_action_entries(G_ACTION_MAP(window.window), &entry, 1, &window);
    }
    auto disable = [&](const char* name) {
      GAction* action = g_action_map_lookup_action(G_ACTION_MAP(window.window), name);
      if (action) g_simple_action_set_enabled(G_SIMPLE_ACTION(action), FALSE);
    };
    if (!window.spec.minimizable) disable("minimize");
    if (!window.spec.resizable) disable("maximize");
    if (!window.is_main()) {
      for (const char* zoom : {"zoom-in", "zoom-out", "zoom-reset"}) disable(zoom);
    }
  }

  const std::vector<std::string> args_;
  const std::expected<std::filesystem::path, std::string> executable_;
  CHandle<GtkApplication, g_object_unref> app_;
  CHandle<GMenu, g_object_unref> menu_model_;

  // Main thread only.
  std::vector<std::string> program_actions_;
  bool options_read_ = false;
  bool started_ = false;  // this process is the running instance
  bool activated_ = false;
  gchar** arguments_ = nullptr;  // the plain arguments, unused (args_ holds them); never freed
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
