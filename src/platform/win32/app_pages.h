// The program's own pages, compiled into it as resources and served to the views. Windows
// builds only.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "platform/win32/com.h"
#include "platform/win32/webview2.h"

namespace tsy::platform::win32 {

// The origin the program's own pages are served from, out of the program's memory. WebView2
// serves a scheme of the program's own only when it is registered through environment
// options; an https origin under the reserved .localhost name needs none, is a secure
// context like the engine's own pages, and never reaches the network: every request for it
// is answered by the shell.
inline constexpr const char* kAppOrigin = "https://tsy.localhost";

// The page `name` ("index.html"): an RCDATA resource named after it (ui/CMakeLists.txt).
std::optional<std::span<const char>> find_page(const std::string& name);

// Answers a request for the program's origin: any page that it holds, "404" for any other
// path there; other origins are not the shell's to answer.
void serve_page(ICoreWebView2Environment* environment, ICoreWebView2WebResourceRequestedEventArgs* args);

}  // namespace tsy::platform::win32
