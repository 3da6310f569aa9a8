// A test double of the WebView2 engine behind the SDK's own COM interfaces: the
// environment, the controller, the web view, its settings and the event arguments the Win32
// shell reads. It records what the shell asks of it (navigations, scripts, settings) and
// lets a test raise the events the shell handles (navigation starting and completed, a web
// message with its source, a new window, a key, a resource request). Everything else answers
// E_NOTIMPL. Completions come later through the thread's message loop, as the engine's own
// do. All calls on the thread that runs the shell's windows.
#pragma once

#include <windows.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/win32_shell.h"

namespace tsy::testing {

struct FakeResponse {
  int status = 0;
  std::string reason;
  std::string content;
};

// One window's web view (and its controller) as the shell set it up.
class FakeView {
 public:
  virtual ~FakeView() = default;

  std::vector<std::string> navigations;       // Navigate, in order
  std::vector<std::string> scripts;           // ExecuteScript, in order
  std::vector<std::string> document_scripts;  // AddScriptToExecuteOnDocumentCreated
  std::vector<std::string> resource_filters;  // AddWebResourceRequestedFilter
  std::map<std::string, bool> settings;       // "AreDevToolsEnabled" and the like, as put
  std::optional<bool> allow_external_drop;
  bool visible = false;
  bool closed = false;
  std::string source;  // the document shown

  // Starts a navigation to `url` as the engine would, raising NavigationStarting; returns its
  // id, or nullopt when the shell cancelled it. A navigation that goes on shows `url`.
  virtual std::optional<UINT64> start_navigation(const std::string& url, bool user_initiated) = 0;
  virtual void complete_navigation(UINT64 id) = 0;
  // Whether the shell listens for web messages at all.
  virtual bool hears_messages() const = 0;
  // A message the page script posted as a string, from the document at `source`.
  virtual void post_message(const std::string& source, const std::string& text) = 0;
  // A page asks for a new window (target=_blank, window.open); returns whether the shell
  // handled it (no window of the engine's own).
  virtual bool request_new_window(const std::string& url, bool user_initiated) = 0;
  // A key pressed down while the view has the keyboard, with the modifiers of the calling
  // thread's key state (SetKeyboardState); returns whether the shell took it.
  virtual bool press_key(UINT virtual_key) = 0;
  // A request the view makes; the response the shell gave, or nullopt when it gave none.
  virtual std::optional<FakeResponse> request_resource(const std::string& url) = 0;
};

class FakeWebView2 {
 public:
  FakeWebView2();
  ~FakeWebView2();
  FakeWebView2(const FakeWebView2&) = delete;
  FakeWebView2& operator=(const FakeWebView2&) = delete;

  // The engine for make_win32_shell: a runtime is installed, and environments come from
  // this double.
  platform::win32::WebViewEngine engine();
  // The next `times` creations of the environment answer `result`.
  void refuse_environments(int times, HRESULT result);
  int environment_attempts() const;
  std::wstring user_data_folder() const;
  // The view of the window `parent`; nullptr until the shell has its controller.
  FakeView* view(HWND parent);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tsy::testing
