/*
 * Drives an embedded page in a real WebKit view and turns WebKit's asynchronous callbacks into
 * blocking calls. A constructor picks the script injected before the page's own scripts: none, a
 * stub bridge living in the page, or the shell's bridge answered from C++. Loading, evaluating and
 * taking a snapshot each start a request and spin the default main context until a callback fills
 * a local struct. The input and event helpers end with a flush, so the page has reacted when they
 * return. Construct, load, then act: scripts and element lookups need a loaded document.
 */
#include "page_view.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "platform/shell/page_bridge.h"

namespace tsy::pages {
namespace {

// A hang guard, not a speed requirement: a page that has not reacted by then never will.
constexpr gint64 kWaitLimitUs = 30 * G_USEC_PER_SEC;
// The .invalid domain never resolves, so a relative reference cannot reach any network.
constexpr const char* kBaseUri = "https://pages.invalid/";
// The update window's inner size, in logical pixels.
constexpr int kWidth = 440;
// The style tests depend on this height: a box limited to 40 % of it must compute to 136px.
constexpr int kHeight = 340;

// unique_ptr does not call its deleter for a null pointer, so a GLib call that returned nothing
// needs no extra check.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;
// On success GLib leaves the error pointer null and this is not run; g_error_free itself must not
// be given null.
struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
// Drops one reference, so a GRef must be given a reference the caller owns, such as the result of
// a _new or _finish call.
struct GObjectDeleter {
  void operator()(void* p) const { g_object_unref(p); }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectDeleter>;
struct CairoSurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};

// Spins the default main context until `done` holds or the wait limit passes.
template <class Done>
bool spin_until(Done done) {
  // The monotonic clock keeps the limit right when the system time is changed during a run.
  const gint64 deadline = g_get_monotonic_time() + kWaitLimitUs;
  // The condition is tested before the deadline, so a result that is already there counts even
  // when the time is up.
  while (!done()) {
    if (g_get_monotonic_time() > deadline) return false;
    // A blocking iteration could sleep past the deadline if no event came. When nothing was
    // dispatched, a 2 ms sleep keeps the loop from using a whole core.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

// Spins the main loop for a short pause between polls.
void pause_loop() {
  // The timer writes to this local through a pointer. That holds because the function cannot
  // return before the callback has run, and the callback removes its own source. Blocking
  // iterations are fine here since the timer itself wakes them.
  bool over = false;
  g_timeout_add(
      20, [](gpointer flag) { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; },
      &over);
  while (!over) g_main_context_iteration(nullptr, TRUE);
}

// Builds the script by pasting both answers in as JavaScript literals: the state is JSON text
// already, the version is quoted by dump(). The default state gives `let state =
// {"phase":"idle"};`. An empty optional becomes `undefined`, which makes the stub keep the
// promise's resolver in `held` until answerState or answerVersion drains it. Those also store the
// value, so later calls are answered at once.
std::string stub_script(const StubBridge& bridge) {
  const std::string state = bridge.state ? *bridge.state : "undefined";
  const std::string version =
      bridge.version ? nlohmann::json(*bridge.version).dump() : std::string("undefined");
  // Payloads go through `copy`, so a page that changes an object it received does not change the
  // stub's own. `copy` cannot take undefined, because JSON.parse would throw, hence the check for
  // a held state before it is used.
  return R"JS(
(() => {
  const copy = (value) => JSON.parse(JSON.stringify(value));
  const calls = [];
  const listeners = new Map();
  const held = { state: [], version: [] };
  let state = )JS" + state + R"JS(;
  let version = )JS" + version + R"JS(;
  window.__TSY__ = {
    invoke(command) {
      calls.push(command);
      if (command !== "update_state") return Promise.resolve(null);
      if (state === undefined) return new Promise((resolve) => held.state.push(resolve));
      return Promise.resolve(copy(state));
    },
    getVersion() {
      if (version === undefined) return new Promise((resolve) => held.version.push(resolve));
      return Promise.resolve(version);
    },
    listen(name, handler) {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(handler);
      return Promise.resolve(() => {});
    },
  };
  window.__tsyTest = {
    calls,
    listenerCount: (name) => (listeners.get(name) || []).length,
    fire(name, payload) {
      for (const handler of listeners.get(name) || []) handler({ event: name, id: 1, payload: copy(payload) });
    },
    answerState(value) {
      state = value;
      for (const resolve of held.state.splice(0)) resolve(copy(value));
    },
    answerVersion(value) {
      version = value;
      for (const resolve of held.version.splice(0)) resolve(value);
    },
  };
})();
)JS";
}

// Returns a manager the caller owns. An empty source adds no script, which gives a page without
// any bridge. Injection at document start puts the bridge in place before the page's first script
// looks for it.
GRef<WebKitUserContentManager> content_with_script(const std::string& source) {
  GRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
  if (!source.empty()) {
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    // The manager holds its own reference to the script, so the one from webkit_user_script_new is
    // given back.
    webkit_user_script_unref(script);
  }
  return content;
}

}  // namespace

// The setting belongs to the whole process and outlives any PageView, so a test that turns it on
// must turn it off again.
void set_dark_scheme(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

// TSY_UI_DIR is a macro the build has to define; the path is fixed when the program is compiled.
std::filesystem::path ui_dir() { return TSY_UI_DIR; }

// The temporary manager lives until the delegated constructor returns. By then the view has its
// own reference.
PageView::PageView(std::optional<StubBridge> bridge)
    : PageView(content_with_script(bridge ? stub_script(*bridge) : "").get()) {}

PageView::PageView(ShellBridge bridge)
    : PageView(content_with_script(platform::bridge::page_script("window.webkit.messageHandlers.tsy")).get()) {
  // Stored before the message handler is registered, because on_script_message reads it without
  // checking that it is set.
  shell_bridge_ = std::move(bridge);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  // The channel name is the signal's detail, so messages on other channels do not reach the
  // handler. Connecting before registering means no message can arrive unheard.
  g_signal_connect(content, (std::string("script-message-received::") + platform::bridge::kChannel).c_str(),
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content, platform::bridge::kChannel);
}

// The common constructor. The resource signal is connected before anything can be loaded, so a
// page's first request is seen too. A window that is not resizable takes its size from its child's
// size request, which is why the view gets the same width and height as the window.
PageView::PageView(WebKitUserContentManager* content)
    : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)),
      view_(WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content))) {
  g_signal_connect(view_, "resource-load-started", G_CALLBACK(on_resource), this);
  gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_widget_set_size_request(GTK_WIDGET(view_), kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
}

PageView::~PageView() {
  // Both objects hold handlers with `this` as their data. They are disconnected first so that no
  // signal sent during or after the teardown reaches a destroyed PageView. Destroying the window
  // then destroys the view it contains.
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  gtk_widget_destroy(window_);
}

void PageView::on_resource(WebKitWebView* view, WebKitWebResource* resource,
                           WebKitURIRequest* request, gpointer self) {
  // The document itself is also announced as a resource. Leaving it out lets a page that refers to
  // nothing have an empty list.
  if (resource == webkit_web_view_get_main_resource(view)) return;
  // The list grows over the view's whole life; loading another page does not clear it.
  static_cast<PageView*>(self)->requests_.emplace_back(webkit_uri_request_get_uri(request));
}

// Answers like the shell: the reply is a script resolving the page's pending call.
void PageView::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                 gpointer self) {
  auto& page = *static_cast<PageView*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Messages that are not strings are dropped without a reply.
  if (!jsc_value_is_string(value)) return;
  GText text(jsc_value_to_string(value));
  const auto message = platform::bridge::parse_message(text.get());
  if (!message) {
    ADD_FAILURE() << "unreadable bridge message: " << text.get();
    return;
  }
  // Commands without an answer of their own resolve to null, so the page's promise settles instead
  // of staying pending.
  std::string answer = "null";
  if (message->kind == platform::bridge::Message::Kind::Version) {
    answer = nlohmann::json(page.shell_bridge_->version).dump();
  } else {
    // Version requests take the other branch and are not recorded, so shell_calls lists commands
    // alone.
    page.shell_calls_.push_back(message->command);
    if (message->command == "update_state") answer = page.shell_bridge_->state;
  }
  // The id ties the answer to the promise waiting in the page, which keeps overlapping calls
  // apart.
  const std::string script = platform::bridge::resolve_script(message->id, answer);
  webkit_web_view_evaluate_javascript(page.view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

bool PageView::load(std::string_view name) {
  // Binary mode hands the page over byte for byte.
  std::ifstream in(ui_dir() / name, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << (ui_dir() / name);
    return false;
  }
  return load_html(std::string(std::istreambuf_iterator<char>(in), {}));
}

bool PageView::load_html(const std::string& html) {
  // The handlers write here through a pointer, so both are disconnected below before the struct
  // goes out of scope.
  struct Progress {
    bool finished = false;
    std::string error;
  } progress;
  const gulong changed = g_signal_connect(
      view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
        // WebKit also sends the finished event after a failed load. Waiting for it covers both
        // outcomes, and the error text tells them apart.
        if (event == WEBKIT_LOAD_FINISHED) static_cast<Progress*>(p)->finished = true;
      }),
      &progress);
  const gulong failed = g_signal_connect(
      view_, "load-failed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer p) {
        static_cast<Progress*>(p)->error = std::string(uri) + ": " + error->message;
        // FALSE lets WebKit's default handling of the failure go on.
        return FALSE;
      }),
      &progress);
  webkit_web_view_load_html(view_, html.c_str(), kBaseUri);
  const bool settled = spin_until([&] { return progress.finished; });
  g_signal_handler_disconnect(view_, changed);
  g_signal_handler_disconnect(view_, failed);
  if (!settled || !progress.error.empty()) {
    ADD_FAILURE() << "page did not load: " << (settled ? progress.error : "no answer");
    return false;
  }
  return true;
}

// Runs the script and waits for its value. Null comes back for undefined, for a script that throws
// and for a missing answer; the last two also record a test failure. A caller expecting null
// therefore relies on that failure to notice an error.
nlohmann::json PageView::eval(std::string_view expression) {
  struct Outcome {
    bool done = false;
    std::string json;
    std::string error;
  } outcome;
  // The view may not end in a zero byte, so the script is copied and passed with its length.
  const std::string script(expression);
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer p) {
        auto& out = *static_cast<Outcome*>(p);
        GError* raw = nullptr;
        GRef<JSCValue> value(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw));
        GErrorPtr error(raw);
        if (error) {
          // A script that threw arrives here as a GError, whose message is kept because the error
          // is freed when the callback ends.
          out.error = error->message;
        } else if (GText json{jsc_value_to_json(value.get(), 0)}) {
          // A value with no JSON form, such as undefined, gives no text. The string then stays
          // empty and eval returns null.
          out.json = json.get();
        }
        out.done = true;
      },
      &outcome);
  if (!spin_until([&] { return outcome.done; })) {
    ADD_FAILURE() << "no answer to: " << expression;
    return nullptr;
  }
  if (!outcome.error.empty()) {
    ADD_FAILURE() << "script failed: " << outcome.error << "\n  in: " << expression;
    return nullptr;
  }
  if (outcome.json.empty()) return nullptr;
  // With exceptions off, unreadable text gives a discarded value instead of throwing.
  return nlohmann::json::parse(outcome.json, nullptr, false);
}

std::string PageView::text(std::string_view expression) {
  const nlohmann::json value = eval(expression);
  if (!value.is_string()) {
    ADD_FAILURE() << "not a text: " << expression << " = " << value.dump();
    return {};
  }
  return value.get<std::string>();
}

bool PageView::wait_until(std::string_view expression) {
  // The double negation turns any value into a plain boolean, so an element or a non-empty string
  // counts as true. The parentheses make a compound expression be negated as a whole.
  const std::string check = "!!(" + std::string(expression) + ")";
  const gint64 deadline = g_get_monotonic_time() + kWaitLimitUs;
  // The expression runs at least once, and the deadline is checked after a failed try.
  while (eval(check) != true) {
    if (g_get_monotonic_time() > deadline) {
      ADD_FAILURE() << "never became true: " << expression;
      return false;
    }
    pause_loop();
  }
  return true;
}

void PageView::flush() {
  // A timer callback is a task of its own, and the browser empties the promise queue before
  // starting it. Once the flag is set, the promise reactions queued earlier have run.
  eval("window.__pageFlushed = false; setTimeout(() => { window.__pageFlushed = true; }, 0)");
  wait_until("window.__pageFlushed");
}

void PageView::fire_state(const std::string& payload_json) {
  // JSON text is a valid JavaScript expression, so the payload is pasted in unquoted.
  eval("__tsyTest.fire('update:state', " + payload_json + ")");
  flush();
}

void PageView::answer_state(const std::string& state_json) {
  eval("__tsyTest.answerState(" + state_json + ")");
  flush();
}

void PageView::answer_version(const std::string& version) {
  // Unlike the state, the version is plain text and needs dump() to become a quoted literal.
  eval("__tsyTest.answerVersion(" + nlohmann::json(version).dump() + ")");
  flush();
}

void PageView::emit(std::string_view event, const std::string& payload_json) {
  // The trailing null becomes the script's value, whatever the emit script itself yields.
  eval(platform::bridge::emit_script(event, payload_json) + "; null");
  flush();
}

// Messages come from the web process asynchronously, so the main loop has to run until they
// arrive. After a timeout the list is still returned, short, with a failure recorded.
std::vector<std::string> PageView::shell_calls(std::size_t count) {
  if (!spin_until([&] { return shell_calls_.size() >= count; })) {
    ADD_FAILURE() << "only " << shell_calls_.size() << " of " << count << " commands arrived";
  }
  return shell_calls_;
}

std::vector<std::string> PageView::calls() {
  // Commands invoked from promise reactions are in the list only after these have run.
  flush();
  const nlohmann::json value = eval("__tsyTest.calls");
  return value.is_array() ? value.get<std::vector<std::string>>() : std::vector<std::string>{};
}

// dump() quotes the selector, so quotation marks inside it cannot end the string literal early. If
// no element matches, the script throws, eval records the failure, and the point is (-1, -1).
std::pair<double, double> PageView::centre_of(std::string_view selector) {
  const nlohmann::json centre = eval(
      "(() => { const r = document.querySelector(" + nlohmann::json(selector).dump() +
      ").getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  if (!centre.is_array()) return {-1, -1};
  return {centre[0].get<double>(), centre[1].get<double>()};
}

void PageView::press(std::string_view selector, bool release) {
  // The position is read afresh for each press because a redraw may have moved the element.
  const auto [x, y] = centre_of(selector);
  // Far enough from the previous press that the two never count as one double click.
  clock_ += 10000;
  send_button(GDK_BUTTON_PRESS, x, y);
  if (release) send_button(GDK_BUTTON_RELEASE, x, y);
  flush();
}

bool PageView::resize(int width, int height) {
  gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  // The new size reaches the page later than GTK, so the page itself is asked for its inner size.
  return wait_until("innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height));
}

void PageView::press_key(guint keyval) {
  // The event goes to the top-level window, and GTK passes it on to the widget with the focus.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  GdkWindow* target = gtk_widget_get_window(window_);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(target));
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(target)), keyval, &keys,
                                    &count);
  // Uses the first key that produces this symbol in the current layout; 0 stands for no such key.
  const guint16 code = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    std::unique_ptr<GdkEvent, decltype(&gdk_event_free)> event(gdk_event_new(type), gdk_event_free);
    auto& key = event->key;
    // gdk_event_free releases the event's window, so the event needs a reference of its own.
    key.window = GDK_WINDOW(g_object_ref(target));
    key.send_event = TRUE;
    // Raised for each event, so time stamps keep rising across key and pointer input.
    key.time = ++clock_;
    key.keyval = keyval;
    key.hardware_keycode = code;
    gdk_event_set_device(event.get(), gdk_seat_get_keyboard(seat));
    gtk_main_do_event(event.get());
  }
  flush();
}

// Delivers a button event to the view the way GTK delivers one from the X server.
void PageView::send_button(GdkEventType type, double x, double y) {
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view_));
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(target));
  std::unique_ptr<GdkEvent, decltype(&gdk_event_free)> event(gdk_event_new(type), gdk_event_free);
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(target, &origin_x, &origin_y);
  auto& button = event->button;
  button.window = GDK_WINDOW(g_object_ref(target));
  button.send_event = TRUE;
  button.time = ++clock_;
  button.x = x;
  button.y = y;
  // Root coordinates are relative to the screen: with the view at (100, 50), a point at (20, 30)
  // becomes (120, 80).
  button.x_root = origin_x + x;
  button.y_root = origin_y + y;
  button.button = 1;
  // X reports the buttons as they were just before the event: none held for the press, button 1
  // held for the release.
  button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
  gdk_event_set_device(event.get(), gdk_seat_get_pointer(seat));
  gtk_main_do_event(event.get());
}


void PageView::double_click(std::string_view selector) {
  const auto [x, y] = centre_of(selector);
  // The event times, not the machine's speed, make the two clicks one double click.
  clock_ += 10000;
  // From a clock of 1 the four events are stamped 10002 to 10005, a few milliseconds apart.
  for (int i = 0; i < 2; ++i) {
    send_button(GDK_BUTTON_PRESS, x, y);
    send_button(GDK_BUTTON_RELEASE, x, y);
  }
  flush();
}

// Writes the visible part of the page. A failed snapshot leaves the surface null and gives false
// without recording a test failure, so the caller must check the result.
bool PageView::save_png(const std::filesystem::path& file) {
  struct Outcome {
    bool done = false;
    std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter> surface;
  } outcome;
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer p) {
        auto& out = *static_cast<Outcome*>(p);
        GError* raw = nullptr;
        out.surface.reset(webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &raw));
        GErrorPtr error(raw);
        out.done = true;
      },
      &outcome);
  if (!spin_until([&] { return outcome.done; }) || !outcome.surface) return false;
  return cairo_surface_write_to_png(outcome.surface.get(), file.c_str()) == CAIRO_STATUS_SUCCESS;
}

}  // namespace tsy::pages
