// The menu bar as a GMenu model, and its accessible descriptions. Platform-internal.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/shell/standard_menu.h"

namespace tsy::platform {

// The action an entry activates: "app.quit", "app.about", "app.<id>" for the program's
// items, "win.<name>" for those that act on a window ("win.close", "win.zoom-in" ...).
std::string action_of(const MenuEntry& entry);
// The entry `action` ("quit", "zoom-in", a program id; without its "app." or "win.")
// activates in `bar`; nullptr when none.
const MenuEntry* entry_of(const std::vector<MenuColumn>& bar, std::string_view action);

// Replaces the contents of `model` with `bar`: a submenu per column, a section per group,
// each entry's key shown beside it, each column's description as an attribute.
void fill_menu_model(GMenu* model, const std::vector<MenuColumn>& bar);

// Gives each item of `bar`, a menu bar GTK built from `model`, the accessible description
// its entry carries in the model: the items there now, and those GTK makes whenever the
// model changes later. Main thread.
void describe_menu_bar_items(GtkMenuShell* bar, GMenuModel* model);

}  // namespace tsy::platform
