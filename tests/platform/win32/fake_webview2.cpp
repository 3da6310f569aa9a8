/*
 * Plays the WebView2 engine inside the test process, without a browser. The shell gets a creation
 * function from engine() and goes from there to an Environment, a Controller and a View, and each
 * asynchronous completion arrives through the thread's message loop, so the test must pump
 * messages. The test finds a View by its parent window and raises events on it: the View builds an
 * argument object, calls the handler the shell registered and reads the handler's answer back from
 * that object. One State, shared by pointer, ties these objects together.
 */
#include "fake_webview2.h"

#include <shlwapi.h>

#include <cstring>
#include <deque>
#include <functional>

#include "platform/win32/com.h"
#include "platform/windows_text.h"

namespace tsy::testing {
namespace {

using platform::narrow;
using platform::widen;
using platform::win32::ComPtr;

// COM strings handed out this way are freed by the caller with CoTaskMemFree, so they must come
// from the matching allocator. The size includes the terminator: "ab" takes three wchar_t.
LPWSTR co_string(const std::string& text) {
  const std::wstring wide = widen(text);
  auto* copy = static_cast<LPWSTR>(::CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  std::memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  return copy;
}

// The getters' way to return text: each call hands over a fresh copy that the caller owns.
HRESULT give_string(const std::string& text, LPWSTR* out) {
  if (!out) return E_POINTER;
  *out = co_string(text);
  return S_OK;
}

// T is deduced from both parameters, which must agree. That is why the flag getters write
// give<BOOL>: a bool value with a BOOL pointer would otherwise deduce two different types.
template <class T>
HRESULT give(T value, T* out) {
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}

// Returns a reference the caller must release, as COM getters do. A null object is a valid answer:
// the caller gets null with S_OK, as when a resource request has no response yet.
template <class Interface>
HRESULT give_interface(Interface* object, Interface** out) {
  if (!out) return E_POINTER;
  *out = object;
  if (object) object->AddRef();
  return S_OK;
}

// Reference counting and QueryInterface come from this base, as the classes below define neither.
// Where an interface has several generations, the newest is passed first and the older ones
// follow.
template <class Top, class... Bases>
using Com = platform::win32::ComObject<Top, Bases...>;

// Attach takes over the reference the object is created with. Assigning the raw pointer would
// count a second one, and the object would never be freed.
template <class T, class... Args>
ComPtr<T> make(Args&&... args) {
  ComPtr<T> object;
  object.Attach(new T(std::forward<Args>(args)...));
  return object;
}

// Stores a handler as the engine keeps one per event and view.
template <class Handler>
HRESULT keep(ComPtr<Handler>& slot, Handler* handler, EventRegistrationToken* token) {
  // Both are required, so a caller that passes no token registers nothing.
  if (!handler || !token) return E_POINTER;
  // A second registration replaces the first one, so only the latest handler hears the event.
  slot = handler;
  // The token can be the same each time because the remove methods ignore it and clear their
  // single slot.
  token->value = 1;
  return S_OK;
}

// Carries one navigation to the shell's starting handler and the verdict back. The handler writes
// through put_Cancel, and the View reads cancelled() once the handler has returned.
class NavigationStartingArgs final : public Com<ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationStartingArgs(std::string uri, bool user_initiated, UINT64 id)
      : uri_(std::move(uri)), user_initiated_(user_initiated), id_(id) {}
  bool cancelled() const { return cancel_; }

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give_string(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override { return give<BOOL>(user_initiated_, value); }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override { return give<BOOL>(FALSE, value); }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override { return give<BOOL>(cancel_, value); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    // Stored as a bool, so any non-zero value counts as a cancel and reads back as 1.
    cancel_ = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override { return give(id_, id); }
  // Methods the double does not support answer E_NOTIMPL throughout, so a shell that starts to
  // depend on one gets a failure and not an invented result.
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }

 private:
  std::string uri_;
  bool user_initiated_;
  UINT64 id_;
  bool cancel_ = false;
};

// Reports success in every case, so a test can complete a load with it but cannot play a failed
// one.
class NavigationCompletedArgs final : public Com<ICoreWebView2NavigationCompletedEventArgs> {
 public:
  explicit NavigationCompletedArgs(UINT64 id) : id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override { return give<BOOL>(TRUE, value); }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override { return give(id_, id); }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS*) override { return E_NOTIMPL; }

 private:
  UINT64 id_;
};

// The source is carried next to the text so that a handler can judge where a message came from
// before it reads the message. The text is handed out as a string; there is no JSON form.
class MessageArgs final : public Com<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::string source, std::string text) : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override { return give_string(source_, value); }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override { return give_string(text_, value); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) override { return E_NOTIMPL; }

 private:
  std::string source_, text_;
};

// Starts out unhandled, so an event that no handler answers reads as not handled.
class NewWindowArgs final : public Com<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::string uri, bool user_initiated) : uri_(std::move(uri)), user_initiated_(user_initiated) {}
  bool handled() const { return handled_; }

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give_string(uri_, uri); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled_ = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override { return give<BOOL>(handled_, value); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override { return give<BOOL>(user_initiated_, value); }
  // Supplying a window and deferring the decision both fail here, which leaves put_Handled, called
  // before the handler returns, as the way to answer the request.
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override { return E_NOTIMPL; }

 private:
  std::string uri_;
  bool user_initiated_;
  bool handled_ = false;
};

// Describes a key going down, never one coming up. It carries only the virtual key, so a handler
// that wants the modifiers has to get them elsewhere.
class KeyArgs final : public Com<ICoreWebView2AcceleratorKeyPressedEventArgs> {
 public:
  explicit KeyArgs(UINT key) : key_(key) {}
  bool handled() const { return handled_; }

  HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* kind) override {
    return give(COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN, kind);
  }
  HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* key) override { return give(key_, key); }
  HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_PhysicalKeyStatus(COREWEBVIEW2_PHYSICAL_KEY_STATUS*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled_ = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override { return give<BOOL>(handled_, value); }

 private:
  UINT key_;
  bool handled_ = false;
};

// Holds the finished response by value, so the test can read the status, reason and body directly
// without going through COM streams and strings.
class Response final : public Com<ICoreWebView2WebResourceResponse> {
 public:
  explicit Response(FakeResponse response) : response_(std::move(response)) {}
  const FakeResponse& response() const { return response_; }

  HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override { return give(response_.status, status); }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override { return give_string(response_.reason, reason); }
  // The bytes are copied into a new stream on each call, so one reader's position does not affect
  // another's, and the caller owns the stream it gets.
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    if (!content) return E_POINTER;
    *content = ::SHCreateMemStream(reinterpret_cast<const BYTE*>(response_.content.data()),
                                   static_cast<UINT>(response_.content.size()));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR) override { return E_NOTIMPL; }

 private:
  FakeResponse response_;
};

// Only the address can be read; a handler that asks for the method, headers or body gets a
// failure.
class Request final : public Com<ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give_string(uri_, uri); }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Content(IStream**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }

 private:
  std::string uri_;
};

// Pairs the request with the response the handler may put. Having no response is a meaningful
// outcome, which request_resource reports as nullopt.
class ResourceArgs final : public Com<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit ResourceArgs(std::string uri) : request_(make<Request>(std::move(uri))) {}
  // The cast is valid only for objects made by Environment::CreateWebResourceResponse, so the
  // handler must put a response obtained there. A null pointer stays null.
  Response* response() const { return static_cast<Response*>(response_.Get()); }

  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    return give_interface<ICoreWebView2WebResourceRequest>(request_.Get(), request);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
    return give_interface(response_.Get(), response);
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    // The ComPtr takes its own reference, so the response survives after the handler lets go of
    // its pointer.
    response_ = response;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT*) override { return E_NOTIMPL; }

 private:
  ComPtr<ICoreWebView2WebResourceRequest> request_;
  ComPtr<ICoreWebView2WebResourceResponse> response_;
};

class View;

// A view over a map of names and flags that belongs to the View. What the shell sets here is what
// the test sees there, and the map must outlive this object because only a reference is kept.
class Settings final : public Com<ICoreWebView2Settings3, ICoreWebView2Settings, ICoreWebView2Settings2> {
 public:
  explicit Settings(std::map<std::string, bool>& values) : values_(values) {}
  // The getter and setter of a pair have to use the same name, which is also the key under which a
  // test finds the value.
  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* value) override { return get("IsScriptEnabled", value); }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) override { return put("IsScriptEnabled", value); }
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* value) override { return get("IsWebMessageEnabled", value); }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) override { return put("IsWebMessageEnabled", value); }
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* value) override { return get("AreDefaultScriptDialogsEnabled", value); }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL value) override { return put("AreDefaultScriptDialogsEnabled", value); }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* value) override { return get("IsStatusBarEnabled", value); }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) override { return put("IsStatusBarEnabled", value); }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* value) override { return get("AreDevToolsEnabled", value); }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) override { return put("AreDevToolsEnabled", value); }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* value) override { return get("AreDefaultContextMenusEnabled", value); }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) override { return put("AreDefaultContextMenusEnabled", value); }
  HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* value) override { return get("AreHostObjectsAllowed", value); }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) override { return put("AreHostObjectsAllowed", value); }
  HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* value) override { return get("IsZoomControlEnabled", value); }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) override { return put("IsZoomControlEnabled", value); }
  HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* value) override { return get("IsBuiltInErrorPageEnabled", value); }
  HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL value) override { return put("IsBuiltInErrorPageEnabled", value); }
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL* value) override { return get("AreBrowserAcceleratorKeysEnabled", value); }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL value) override { return put("AreBrowserAcceleratorKeysEnabled", value); }

 private:
  HRESULT put(const char* name, BOOL value) {
    values_[name] = value;
    return S_OK;
  }
  // Looks the name up with find, so reading a setting leaves no entry behind and the map does not
  // show it as set. A setting with no entry reads as TRUE.
  HRESULT get(const char* name, BOOL* value) {
    const auto found = values_.find(name);
    return give<BOOL>(found == values_.end() ? TRUE : found->second, value);
  }
  std::map<std::string, bool>& values_;
};

}  // namespace

// What the engine function, the environments and the views have in common. There is no lock, so
// all of it belongs to the one thread that runs the message loop.
struct FakeWebView2::State {
  // Null until the first work is deferred; the window is made then and not in the constructor.
  HWND dispatcher = nullptr;
  // Run from the front, so completions arrive in the order in which they were requested.
  std::deque<std::function<void()>> deferred;
  // How many of the next environment requests still have to fail; `refusal` is the result they
  // fail with.
  int refusals = 0;
  HRESULT refusal = S_OK;
  int attempts = 0;
  std::wstring folder;
  // Plain pointers for lookup by parent window; the references that keep them valid are in `kept`.
  // A second controller for the same parent replaces the entry here, while the earlier view stays
  // in `kept`.
  std::map<HWND, FakeView*> views;
  std::vector<ComPtr<IUnknown>> kept;  // the views, alive as long as the double

  // Runs `work` later from the thread's message loop, as the engine's completions come.
  void defer(std::function<void()> work) {
    // The window belongs to the thread that first defers work, and Windows delivers its messages
    // only there, so that thread must run the loop. As a child of HWND_MESSAGE it is never shown.
    if (!dispatcher) {
      WNDCLASSEXW type{};
      type.cbSize = sizeof type;
      // A window procedure cannot be a lambda with captures, so the state is reached through the
      // window's user data.
      type.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
        auto* state = reinterpret_cast<State*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        // Windows sends messages while the window is still being created, before the user data is
        // set; those take the default path because the state is null.
        if (message != WM_APP || !state) return ::DefWindowProcW(hwnd, message, wparam, lparam);
        // One message empties the whole queue, including work added while it runs. After two
        // defers, the first message runs both and the second finds nothing to do.
        while (!state->deferred.empty()) {
          // The work leaves the queue before it runs. It may defer more or run a nested message
          // loop that comes back here, and it must not be found and run a second time.
          auto next = std::move(state->deferred.front());
          state->deferred.pop_front();
          next();
        }
        return 0;
      };
      type.hInstance = ::GetModuleHandleW(nullptr);
      type.lpszClassName = L"TsyFakeWebView2";
      ::RegisterClassExW(&type);
      dispatcher = ::CreateWindowExW(0, L"TsyFakeWebView2", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     type.hInstance, nullptr);
      ::SetWindowLongPtrW(dispatcher, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    // Only queued here, never run, so the shell's call returns before its completion handler is
    // invoked.
    deferred.push_back(std::move(work));
    ::PostMessageW(dispatcher, WM_APP, 0, 0);
  }
};

namespace {

// One object with two faces: the shell uses it as ICoreWebView2, and the test uses it as FakeView
// to look at what the shell did and to raise events. An event with no handler registered is simply
// not delivered.
class View final : public Com<ICoreWebView2>, public FakeView {
 public:
  // `settings` is a map inherited from FakeView. Base classes are constructed before members, so
  // it exists by the time settings_ takes a reference to it.
  explicit View(std::shared_ptr<FakeWebView2::State> state)
      : state_(std::move(state)), settings_(make<Settings>(settings)) {}

  // Letting go of the handlers also releases whatever they hold. Events raised afterwards reach
  // nobody: hears_messages() turns false and press_key() reports unhandled, while the recorded
  // navigations and scripts stay readable.
  void close() {
    closed = true;
    starting_.Reset();
    completed_.Reset();
    message_.Reset();
    new_window_.Reset();
    resource_.Reset();
    keys.Reset();
  }

  // The controller's handler for keys, which the view raises here.
  ComPtr<ICoreWebView2AcceleratorKeyPressedEventHandler> keys;

  // The test's side.
  std::optional<UINT64> start_navigation(const std::string& url, bool user_initiated) override {
    // A cancelled navigation uses up its number as well: if the first one is cancelled, the next
    // gets 2. Zero is never given out.
    const UINT64 id = ++navigation_ids_;
    auto args = make<NavigationStartingArgs>(url, user_initiated, id);
    // The handler runs to its end inside this call, so its verdict is known on the next line.
    if (starting_) starting_->Invoke(this, args.Get());
    if (args->cancelled()) return std::nullopt;
    // Set only when the navigation is let through. During the handler get_Source therefore still
    // gives the previous address, and after a cancel it keeps doing so.
    source = url;
    return id;
  }
  // The id is passed on as given and is not compared with those handed out, so the test should use
  // the one start_navigation returned.
  void complete_navigation(UINT64 id) override {
    auto args = make<NavigationCompletedArgs>(id);
    if (completed_) completed_->Invoke(this, args.Get());
  }
  bool hears_messages() const override { return message_ != nullptr; }
  // The sender's address is a parameter and need not match `source`, so a test can play a message
  // from another page.
  void post_message(const std::string& from, const std::string& text) override {
    auto args = make<MessageArgs>(from, text);
    if (message_) message_->Invoke(this, args.Get());
  }
  // False means either that the handler left the request unhandled or that there was no handler.
  bool request_new_window(const std::string& url, bool user_initiated) override {
    auto args = make<NewWindowArgs>(url, user_initiated);
    if (new_window_) new_window_->Invoke(this, args.Get());
    return args->handled();
  }
  bool press_key(UINT virtual_key) override {
    auto args = make<KeyArgs>(virtual_key);
    // The sender is null because this event belongs to the controller, which the View does not
    // know. A key handler must therefore work from its arguments alone.
    if (keys) keys->Invoke(nullptr, args.Get());
    return args->handled();
  }
  // The url goes to the handler whether or not it matches a filter; filters are recorded for the
  // test to check but never applied.
  std::optional<FakeResponse> request_resource(const std::string& url) override {
    auto args = make<ResourceArgs>(url);
    if (resource_) resource_->Invoke(this, args.Get());
    if (!args->response()) return std::nullopt;
    // Returned as a copy, since the arguments and their response may be gone once this method
    // returns.
    return args->response()->response();
  }

  // The shell's side.
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** value) override {
    return give_interface<ICoreWebView2Settings>(settings_.Get(), value);
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override { return give_string(source, uri); }
  // Only records the address. No events follow and `source` stays the same until the test calls
  // start_navigation, which leaves the timing of each step to the test.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (!uri) return E_INVALIDARG;
    navigations.push_back(narrow(uri));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return keep(starting_, handler, token);
  }
  // The token is not looked at: with one handler per slot, removing means clearing the slot. The
  // other remove methods below do the same.
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) override {
    starting_.Reset();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                    EventRegistrationToken* token) override {
    return keep(completed_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) override {
    completed_.Reset();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    // A null script fails at once: nothing is recorded and the completion handler is not called.
    if (!script) return E_INVALIDARG;
    document_scripts.push_back(narrow(script));
    if (handler) {
      // The ComPtr is captured by the deferred work and keeps the handler alive after the caller
      // has released its own pointer.
      ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done(handler);
      // Every script is reported under the same id. Nothing looks the id up, as removing a script
      // is not supported.
      state_->defer([done] { done->Invoke(S_OK, L"1"); });
    }
    return S_OK;
  }
  // The script is recorded but not run. Its completion always reports success with "null", the
  // JSON text for no value, so the shell's handling of other results cannot be tested through it.
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    if (!script) return E_INVALIDARG;
    scripts.push_back(narrow(script));
    if (handler) {
      ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> done(handler);
      state_->defer([done] { done->Invoke(S_OK, L"null"); });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return keep(message_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) override {
    message_.Reset();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return keep(new_window_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) override {
    new_window_.Reset();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
    return keep(resource_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) override {
    resource_.Reset();
    return S_OK;
  }
  // The resource context is ignored, so a test can check the address pattern but not the kind of
  // resource asked for.
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri,
                                                          const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    if (!uri) return E_INVALIDARG;
    resource_filters.push_back(narrow(uri));
    return S_OK;
  }
  // The interface is abstract, so the rest of its methods must be defined for a View to be created
  // at all.
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*, ICoreWebView2CapturePreviewCompletedHandler*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reload() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(ICoreWebView2ContainsFullScreenElementChangedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(const LPCWSTR, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken) override { return E_NOTIMPL; }

 private:
  std::shared_ptr<FakeWebView2::State> state_;
  ComPtr<Settings> settings_;
  UINT64 navigation_ids_ = 0;
  // In this slot and the four after it, null means that the shell has not registered a handler,
  // has removed it or has closed the view.
  ComPtr<ICoreWebView2NavigationStartingEventHandler> starting_;
  ComPtr<ICoreWebView2NavigationCompletedEventHandler> completed_;
  ComPtr<ICoreWebView2WebMessageReceivedEventHandler> message_;
  ComPtr<ICoreWebView2NewWindowRequestedEventHandler> new_window_;
  ComPtr<ICoreWebView2WebResourceRequestedEventHandler> resource_;
};

// Keeps almost nothing itself: visibility, external drop and the key handler are passed on to the
// View, because that is the object the test can reach. Only the bounds stay here, readable through
// get_Bounds.
class Controller final : public Com<ICoreWebView2Controller4, ICoreWebView2Controller, ICoreWebView2Controller2,
                                    ICoreWebView2Controller3> {
 public:
  explicit Controller(ComPtr<View> view) : view_(std::move(view)) {}

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* value) override { return give<BOOL>(view_->visible, value); }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
    view_->visible = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* value) override { return give(bounds_, value); }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
    bounds_ = value;
    return S_OK;
  }
  // Accepted without effect, like NotifyParentWindowPositionChanged, so the shell's normal focus
  // and move handling does not run into errors.
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return S_OK; }
  // Stored in the View because press_key raises the event from there.
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* handler,
                                                      EventRegistrationToken* token) override {
    return keep(view_->keys, handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override {
    view_->keys.Reset();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  // The view keeps its entry in the State, so a test can still look it up by its parent window
  // afterwards and see that `closed` is set.
  HRESULT STDMETHODCALLTYPE Close() override {
    view_->close();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    return give_interface<ICoreWebView2>(view_.Get(), view);
  }
  HRESULT STDMETHODCALLTYPE get_AllowExternalDrop(BOOL* value) override {
    // The View keeps this as an optional: never set reads as allowed here, while the test can
    // still tell that apart from a shell that allowed it explicitly.
    return give<BOOL>(view_->allow_external_drop.value_or(true), value);
  }
  HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL value) override {
    view_->allow_external_drop = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_RasterizationScale(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_RasterizationScale(double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ShouldDetectMonitorScaleChanges(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ShouldDetectMonitorScaleChanges(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_RasterizationScaleChanged(ICoreWebView2RasterizationScaleChangedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_RasterizationScaleChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_BoundsMode(COREWEBVIEW2_BOUNDS_MODE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_BoundsMode(COREWEBVIEW2_BOUNDS_MODE) override { return E_NOTIMPL; }

 private:
  // A counted reference, so the view lives at least as long as its controller.
  ComPtr<View> view_;
  RECT bounds_{};
};

// Makes controllers and resource responses. It holds only the shared State, so several
// environments from one double feed the same list of views.
class Environment final : public Com<ICoreWebView2Environment> {
 public:
  explicit Environment(std::shared_ptr<FakeWebView2::State> state) : state_(std::move(state)) {}

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    // Wrong arguments fail in the call itself; nothing is queued and no completion follows.
    if (!parent || !handler) return E_INVALIDARG;
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done(handler);
    // Captures the State and not this object, since the shell may release the environment before
    // the work runs.
    state_->defer([state = state_, parent, done] {
      auto view = make<View>(state);
      auto controller = make<Controller>(view);
      // Entered before the handler is told, so the view can already be looked up during the
      // callback. Until this work has run, the lookup for this parent gives null.
      state->views[parent] = view.Get();
      state->kept.push_back(view);
      // The handler only borrows the controller and must take its own reference to keep it. If it
      // does not, the controller goes away when this work ends, while the view stays in `kept`.
      done->Invoke(S_OK, controller.Get());
    });
    return S_OK;
  }
  // The parameter without a name is the header text, which is dropped, so a test cannot check
  // headers through FakeResponse.
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR,
                                                      ICoreWebView2WebResourceResponse** response) override {
    if (!response) return E_POINTER;
    // A missing reason becomes empty text, and a missing stream leaves the body empty.
    FakeResponse made{.status = status, .reason = reason ? narrow(reason) : "", .content = {}};
    if (content) {
      // The stream is read from its current position to its end in pieces: 10000 bytes arrive as
      // 4096, 4096 and 1808, and a read of 0 ends the loop.
      char buffer[4096];
      ULONG read = 0;
      while (SUCCEEDED(content->Read(buffer, sizeof buffer, &read)) && read > 0) made.content.append(buffer, read);
    }
    *response = make<Response>(std::move(made)).Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override { return E_NOTIMPL; }

 private:
  std::shared_ptr<FakeWebView2::State> state_;
};

}  // namespace

FakeWebView2::FakeWebView2() : state_(std::make_shared<State>()) {}

// Work still waiting in the queue is not run once the window is gone. Windows lets only the thread
// that created a window destroy it, so the double must end on the thread that first deferred work.
FakeWebView2::~FakeWebView2() {
  if (state_->dispatcher) ::DestroyWindow(state_->dispatcher);
}

// The functions capture the State and not the double itself, so what they record is what the
// accessors below return.
platform::win32::WebViewEngine FakeWebView2::engine() {
  return {
      .create_environment =
          [state = state_](const std::wstring& folder, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
            if (!done) return E_POINTER;
            // Counted before the outcome is chosen, so refused attempts are included; a call
            // without a handler is not.
            ++state->attempts;
            state->folder = folder;
            ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> handler(done);
            // Settled when the call is made, so a later refuse_environments does not change a
            // request already on its way. After refuse_environments(2, E_FAIL) the first two
            // requests fail and the third succeeds.
            const HRESULT answer = state->refusals > 0 ? state->refusal : S_OK;
            if (state->refusals > 0) --state->refusals;
            // A refusal also comes through the completion handler, with a null environment; the
            // call itself has returned S_OK by then. The shell must therefore check both results.
            state->defer([state, handler, answer] {
              if (FAILED(answer)) {
                handler->Invoke(answer, nullptr);
              } else {
                // The temporary keeps the environment alive until Invoke returns; a handler that
                // wants it for longer must take a reference.
                handler->Invoke(S_OK, make<Environment>(state).Get());
              }
            });
            return S_OK;
          },
      .runtime_version = []() -> std::expected<std::wstring, HRESULT> { return L"0.0.0.0 (test double)"; },
  };
}

// Replaces the earlier count instead of adding to it, so 0 ends the refusals.
void FakeWebView2::refuse_environments(int times, HRESULT result) {
  state_->refusals = times;
  state_->refusal = result;
}

int FakeWebView2::environment_attempts() const { return state_->attempts; }

// The folder of the latest request, refused or not, and empty before the first one.
std::wstring FakeWebView2::user_data_folder() const { return state_->folder; }

// Null until the deferred creation of a controller for this window has run, so a test must pump
// messages before it asks. The pointer is borrowed and must not be deleted.
FakeView* FakeWebView2::view(HWND parent) {
  const auto found = state_->views.find(parent);
  return found == state_->views.end() ? nullptr : found->second;
}

}  // namespace tsy::testing
