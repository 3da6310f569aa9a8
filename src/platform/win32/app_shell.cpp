// make_app_shell for the program: the Win32 shell over the installed WebView2 runtime. In a
// file of its own, so that a test build of the program can link its own make_app_shell,
// with another engine, and leave this one out.
#include "platform/launcher.h"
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
        if (FAILED(result) || !version) return std::unexpected(FAILED(result) ? result : E_FAIL);
        std::wstring text = version;
        ::CoTaskMemFree(version);
        return text;
      },
  };
}

}  // namespace tsy::platform::win32

namespace tsy::platform {

std::expected<std::unique_ptr<AppShell>, std::string> make_app_shell(ShellSettings settings, int argc, char** argv) {
  return win32::make_win32_shell(
      std::move(settings), argc, argv,
      {.engine = win32::loader_engine(), .open_link = [](const std::string& url) { open_program(url, ""); }});
}

}  // namespace tsy::platform
