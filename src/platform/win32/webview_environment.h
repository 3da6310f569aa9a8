// The process's one WebView2 environment: how it comes about (the loader DLL in the program, a
// double in tests), the runtime it needs, and the retry while an ending process still holds
// its user-data folder. Windows builds only.
#pragma once

#include <windows.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/win32/com.h"
#include "platform/win32/webview2.h"

namespace tsy::platform::win32 {

// How the WebView2 environment comes about: in the program the loader DLL's functions, in
// tests a double.
struct WebViewEngine {
  // Starts creating the process's environment over the user-data folder; the engine calls
  // `done` later on the calling thread, through its message loop. A failure to start is
  // returned at once.
  std::function<HRESULT(const std::wstring& user_data_folder,
                        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done)>
      create_environment;
  // The version of the WebView2 runtime that would serve, or why there is none.
  std::function<std::expected<std::wstring, HRESULT>()> runtime_version;
};

// Pumps the shell's messages until `done` holds or `bound` has passed: the engine answers
// through them.
using PumpUntil =
    std::function<void(const std::function<bool()>& done, std::chrono::steady_clock::duration bound)>;

// The environment over the user data in `folder`. Without a runtime, tells the user where
// to get one (a message box naming `product_name`) and fails. Right after an update's
// restart the old process may still hold the folder with other options: the engine then
// refuses with ERROR_INVALID_STATE, and the creation is tried again for up to 15 s. One
// creation may take up to 30 s.
std::expected<ComPtr<ICoreWebView2Environment>, std::string> make_environment(
    const WebViewEngine& engine, const std::filesystem::path& folder, const std::string& product_name,
    const PumpUntil& pump);

}  // namespace tsy::platform::win32
