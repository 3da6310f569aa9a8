// The page's context menu as an application's: editing and copying, without navigation or
// inspection. Windows builds only.
#pragma once

#include "platform/win32/com.h"
#include "platform/win32/webview2.h"

namespace tsy::platform::win32 {

// Limits the view's context menus; an engine too old to edit its menus shows none.
void limit_context_menu(const ComPtr<ICoreWebView2>& view, ICoreWebView2Settings* settings);

}  // namespace tsy::platform::win32
