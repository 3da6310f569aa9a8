// The page's context menu as an application's: editing and copying, without navigation or
// inspection. Platform-internal.
#pragma once

#include <webkit2/webkit2.h>

namespace tsy::platform {

// The view's "context-menu" handler: keeps the wanted items, with one separator between
// groups and none at the ends; no menu at all when none is left.
gboolean keep_editing_items(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                            WebKitHitTestResult* hit, gpointer data);

}  // namespace tsy::platform
