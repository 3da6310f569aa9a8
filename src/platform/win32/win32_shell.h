// The Win32 + WebView2 window shell behind platform/app_shell.h, with what it needs from the
// outside world as parts that tests replace: how the WebView2 environment comes about, and
// where a link that leaves the program goes. Windows builds only.
#pragma once

#include <windows.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/app_shell.h"
#include "platform/win32/app_pages.h"
#include "platform/win32/webview_environment.h"

namespace tsy::platform::win32 {

// CreateCoreWebView2EnvironmentWithOptions and GetAvailableCoreWebView2BrowserVersionString
// of WebView2Loader.dll, with the installed Evergreen runtime.
WebViewEngine loader_engine();

struct ShellParts {
  WebViewEngine engine;
  // Opens a link that leaves the program (https, mailto...) with the system's default
  // handler; called on a background task.
  std::function<void(const std::string& url)> open_link;
};

// make_app_shell with these parts.
std::expected<std::unique_ptr<AppShell>, std::string> make_win32_shell(ShellSettings settings, int argc, char** argv,
                                                                        ShellParts parts);

}  // namespace tsy::platform::win32
