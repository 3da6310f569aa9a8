#pragma once

// A real GTK window holding a WebKitWebView, for testing the embedded pages.
//
// Everything here runs on the main thread, which owns the GTK main loop; waits spin the
// default main context until a condition holds, with a generous limit that only catches a
// hang. Failures are reported through GoogleTest (ADD_FAILURE) and leave neutral values.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

namespace tsy::pages {

// Replaces the native bridge with a scripted one: it records every invoked command in
// `window.__tsyTest.calls`, answers "update_state" and getVersion, and lets the test fire
// events through `window.__tsyTest.fire(name, payload)`. An empty answer is held back until
// the test releases it with PageView::answer_state / answer_version.
struct StubBridge {
  std::optional<std::string> state = R"({"phase":"idle"})";  // JSON text
  std::optional<std::string> version = "0.1.0";
};

// The window shell's own page-side bridge, with this harness answering its messages the way
// the shell does: getVersion gets `version`, "update_state" gets `state` (JSON text), every
// other command null. Invoked commands are recorded in order (see PageView::shell_calls).
struct ShellBridge {
  std::string state;
  std::string version;
};

// Makes WebKit report prefers-color-scheme: dark (or light) to every page, also to pages
// already shown.
void set_dark_scheme(bool dark);

// The directory holding the shipped pages (the source tree's ui folder).
std::filesystem::path ui_dir();

class PageView {
 public:
  // A shown 440 × 340 window (the update window's inner size) with an empty view.
  explicit PageView(std::optional<StubBridge> bridge = std::nullopt);
  explicit PageView(ShellBridge bridge);
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  // Loads ui/<name> as a string with a base URI that resolves to nothing reachable, and
  // waits until the load has finished. Returns false (after reporting) when it failed.
  bool load(std::string_view name);
  bool load_html(const std::string& html);

  // Evaluates a script in the page's main world and returns its value as JSON; `undefined`
  // reads as null. A script that throws is reported as a test failure.
  nlohmann::json eval(std::string_view expression);
  std::string text(std::string_view expression);
  // Polls the expression until it is truthy. False when it never became so.
  bool wait_until(std::string_view expression);
  // Lets every pending promise job of the page run (one task turn).
  void flush();

  // Stub bridge controls.
  void fire_state(const std::string& payload_json);
  void answer_state(const std::string& state_json);
  void answer_version(const std::string& version);
  std::vector<std::string> calls();

  // Shell bridge controls: delivers an event as the shell does, and the commands received.
  void emit(std::string_view event, const std::string& payload_json);
  // Waits until `count` commands have arrived; returns all received so far.
  std::vector<std::string> shell_calls(std::size_t count);

  // Button 1 events handed to the view through GTK's event dispatch, as from the X server,
  // at the centre of the element the selector names. `release` false leaves the button held.
  void press(std::string_view selector, bool release = true);
  void double_click(std::string_view selector);
  // Presses and releases `keyval` (a GDK_KEY_* value) with the view focused, as the X
  // server's key events arrive.
  void type_key(guint keyval);

  bool save_png(const std::filesystem::path& file);

  // Every request the page made other than its own document.
  const std::vector<std::string>& subresource_requests() const { return requests_; }

 private:
  explicit PageView(WebKitUserContentManager* content);
  static void on_script_message(WebKitUserContentManager* content, WebKitJavascriptResult* result,
                                gpointer self);
  static void on_resource(WebKitWebView* view, WebKitWebResource* resource,
                          WebKitURIRequest* request, gpointer self);
  std::pair<double, double> centre_of(std::string_view selector);
  void send_button(GdkEventType type, double x, double y);

  GtkWidget* window_;
  WebKitWebView* view_;
  std::vector<std::string> requests_;
  std::optional<ShellBridge> shell_bridge_;
  std::vector<std::string> shell_calls_;
  guint32 clock_ = 1;  // time stamp of the synthetic pointer events, in milliseconds
};

}  // namespace tsy::pages
