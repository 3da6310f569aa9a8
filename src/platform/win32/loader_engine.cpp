/*
 * Binds the engine interface to the WebView2 loader's functions, passing a null browser folder so
 * that the installed runtime is used for both the version check and the environment.
 */
#include "platform/win32/win32_shell.h"

namespace tsy::platform::win32 {

WebViewEngine loader_engine() {
  return {
      .create_environment =
          [](const std::wstring& folder, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
            return ::CreateCoreWebView2EnvironmentWithOptions(nullptr, folder.c_str(), nullptr, done);
          },
      .runtime_version = []() -> std::expected<std::wstring, HRESULT> {
        LPWSTR version = nullptr;
        const HRESULT result = ::GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
        // A success without a string counts as E_FAIL, so the caller gets a failure code.
        if (FAILED(result) || !version) return std::unexpected(FAILED(result) ? result : E_FAIL);
        std::wstring text = version;
        ::CoTaskMemFree(version);
        return text;
      },
  };
}

}  // namespace tsy::platform::win32
