/*
 * Turns the columns of a menu bar into a GMenu model and carries each column's description on to
 * the widgets GTK builds from it. One table gives the standard commands their action names;
 * fill_menu_model writes those names into the model, and entry_of leads from a name back to its
 * entry. A description travels as a custom attribute, which describe_item reads back by the item's
 * position in the bar.
 */
#include "platform/gtk/menu_model.h"

#include "util/c_handle.h"

namespace tsy::platform {
namespace {

using Menu = CHandle<GMenu, g_object_unref>;
using Item = CHandle<GMenuItem, g_object_unref>;

// The model attribute holding a submenu's accessible description.
constexpr const char* kDescriptionAttribute = "x-tsy-description";

struct Action {
  MenuCommand command;
  const char* name;
  bool window;  // a window's action ("win.") rather than the application's ("app.")
};

// A standard command needs a row here before a menu entry can use it: action_of relies on finding
// one.
constexpr Action kActions[] = {
    {MenuCommand::CloseWindow, "close", true},
    {MenuCommand::Quit, "quit", false},
    {MenuCommand::Undo, "undo", true},
    {MenuCommand::Redo, "redo", true},
    {MenuCommand::Cut, "cut", true},
    {MenuCommand::Copy, "copy", true},
    {MenuCommand::Paste, "paste", true},
    {MenuCommand::SelectAll, "select-all", true},
    {MenuCommand::Minimize, "minimize", true},
    {MenuCommand::Maximize, "maximize", true},
    {MenuCommand::ZoomIn, "zoom-in", true},
    {MenuCommand::ZoomOut, "zoom-out", true},
    {MenuCommand::ZoomReset, "zoom-reset", true},
    {MenuCommand::About, "about", false},
};

const Action* standard_action(MenuCommand command) {
  for (const Action& action : kActions) {
    if (action.command == command) return &action;
  }
  return nullptr;
}

// The bar's items stand one for one, in order, for the model's entries (it has no sections).
void describe_item(GtkMenuShell* bar, GtkWidget* item, GMenuModel* model) {
  CHandle<GList, g_list_free> children(gtk_container_get_children(GTK_CONTAINER(bar)));
  const gint position = g_list_index(children.get(), item);
  // An item not in the bar gives -1, and one beyond the model's end has no entry to read.
  if (position < 0 || position >= g_menu_model_get_n_items(model)) return;
  gchar* description = nullptr;
  // The "s" format hands over a copy, which is freed below; a column without a description ends
  // here.
  if (!g_menu_model_get_item_attribute(model, position, kDescriptionAttribute, "s", &description)) return;
  atk_object_set_description(gtk_widget_get_accessible(item), description);
  g_free(description);
}

void on_item_inserted(GtkMenuShell* bar, GtkWidget* item, gint, gpointer model) {
  describe_item(bar, item, G_MENU_MODEL(model));
}

// Runs when the handler goes, with the bar at the latest, and drops the reference taken on
// connecting.
void release_model(gpointer model, GClosure*) { g_object_unref(model); }

}  // namespace

std::string action_of(const MenuEntry& entry) {
  if (entry.command == MenuCommand::Program) return "app." + entry.program_id;
  const Action* action = standard_action(entry.command);
  return std::string(action->window ? "win." : "app.") + action->name;
}

const MenuEntry* entry_of(const std::vector<MenuColumn>& bar, std::string_view action) {
  for (const MenuColumn& column : bar) {
    for (const MenuEntry& entry : column.entries) {
      const std::string name = action_of(entry);
      // "win.zoom-in" has its dot at 3, so "zoom-in" is compared. Only the first dot counts, so a
      // program id may contain dots.
      if (std::string_view(name).substr(name.find('.') + 1) == action) return &entry;
    }
  }
  return nullptr;
}

void fill_menu_model(GMenu* model, const std::vector<MenuColumn>& bar) {
  g_menu_remove_all(model);
  for (const MenuColumn& column : bar) {
    Menu submenu(g_menu_new());
    Menu section(g_menu_new());
    for (const MenuEntry& entry : column.entries) {
      // A group start on the first entry adds no empty section. Of four entries with group starts
      // at the first and third, two sections of two result.
      if (entry.group_starts && g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0) {
        g_menu_append_section(submenu.get(), nullptr, G_MENU_MODEL(section.get()));
        section = Menu(g_menu_new());
      }
      Item item(g_menu_item_new(underscore_mnemonics(entry.text).c_str(), action_of(entry).c_str()));
      // Shown beside the item; the key itself is the application's or the page's.
      if (!entry.key.empty() && entry.command != MenuCommand::Program) {
        g_menu_item_set_attribute(item.get(), "accel", "s", entry.key.c_str());
      }
      g_menu_append_item(section.get(), item.get());
    }
    g_menu_append_section(submenu.get(), nullptr, G_MENU_MODEL(section.get()));
    Item item(
        g_menu_item_new_submenu(underscore_mnemonics(column.text).c_str(), G_MENU_MODEL(submenu.get())));
    if (!column.description.empty()) {
      g_menu_item_set_attribute(item.get(), kDescriptionAttribute, "s", column.description.c_str());
    }
    // Appended last: the attributes are copied now, and a bar already watching the model reads the
    // description on insertion.
    g_menu_append_item(model, item.get());
  }
}

// Call once per bar, as every call connects a further handler.
void describe_menu_bar_items(GtkMenuShell* bar, GMenuModel* model) {
  CHandle<GList, g_list_free> children(gtk_container_get_children(GTK_CONTAINER(bar)));
  for (GList* node = children.get(); node; node = node->next)
    describe_item(bar, GTK_WIDGET(node->data), model);
  // GTK replaces the items when the model changes; each new one passes through "insert",
  // whose own handler puts it in place before this one runs.
  g_signal_connect_data(bar, "insert", G_CALLBACK(on_item_inserted), g_object_ref(model), release_model,
                        G_CONNECT_AFTER);
}

}  // namespace tsy::platform
