// The program's own pages, compiled into it as GResources and served to the views under
// tsy://localhost. Platform-internal.
#pragma once

#include <glib.h>
#include <webkit2/webkit2.h>

#include <string>

#include "util/c_handle.h"

namespace tsy::platform {

// The origin the program's own pages are served from.
inline constexpr const char* kAppOrigin = "tsy://localhost";

// The page `name` ("index.html"); null when the program has none.
CHandle<GBytes, g_bytes_unref> find_page(const std::string& name);

// The web context every view shares, serving the program's pages. Set up when the first
// window needs it rather than at start-up: it takes a while, which the program's ready
// handler may spend on other work first.
WebKitWebContext* web_context();

}  // namespace tsy::platform
