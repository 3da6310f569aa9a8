// The application menu model: the standard submenus and the program's own submenu.
// Platform-internal.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <expected>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace tsy::platform {

// Actions behind the standard items: "app.quit", "app.about" and, on every window,
// "win.close", "win.minimize", "win.maximize", the zoom actions ("win.zoom-in",
// "win.zoom-out", "win.zoom-reset") and the editing actions below.
inline constexpr const char* kQuitAction = "quit";
inline constexpr const char* kAboutAction = "about";

// Checks that the program's submenu can be turned into menu items and app actions.
std::expected<void, std::string> check_submenu(const Submenu& extra);

// Replaces the contents of `bar` with File, Edit, Window, Help and, when given, `extra`
// as the last entry (its items activate "app.<id>"). Help and `extra` carry accessible
// descriptions: "About <product>" and the one `extra` names.
void fill_menu_bar(GMenu* bar, std::string_view product_name, const Submenu* extra);

// Gives each item of `bar`, a menu bar GTK built from `model`, the accessible description
// its entry carries in the model: the items there now, and those GTK makes whenever the
// model changes later. Main thread.
void describe_menu_bar_items(GtkMenuShell* bar, GMenuModel* model);

}  // namespace tsy::platform
