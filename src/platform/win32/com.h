// COM helpers of the Win32 shell: the owner of an interface pointer, and completion and
// event handlers as small objects that forward to a std::function. Windows builds only.
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "platform/windows_text.h"

namespace tsy::platform::win32 {

using Microsoft::WRL::ComPtr;

// IUnknown for an object implementing `Top` and the interfaces `Top` derives from
// (`Bases`), reference counted as COM wants.
template <class Top, class... Bases>
class ComObject : public Top {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(Top) || ((iid == __uuidof(Bases)) || ...)) {
      *object = static_cast<Top*>(this);
      this->AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> references_{1};
};

// A WebView2 handler interface (one Invoke method) whose Invoke calls a std::function.
// The engine keeps it as long as it may call it. (64-bit only, where the calling convention
// is part of no member pointer's type.)
template <class Interface, class Method = decltype(&Interface::Invoke)>
class Callback;

template <class Interface, class... Args>
class Callback<Interface, HRESULT (Interface::*)(Args...)> final : public ComObject<Interface> {
 public:
  using Function = std::function<HRESULT(Args...)>;

  explicit Callback(Function function) : function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_ ? function_(args...) : S_OK; }

 private:
  Function function_;
};

// A new handler, owned by the returned pointer.
template <class Interface>
ComPtr<Interface> callback(typename Callback<Interface>::Function function) {
  ComPtr<Interface> handler;
  handler.Attach(new Callback<Interface>(std::move(function)));
  return handler;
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

}  // namespace tsy::platform::win32
