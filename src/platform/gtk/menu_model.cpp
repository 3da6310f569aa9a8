#include "platform/gtk/menu_model.h"

#include <gtk/gtk.h>

#include <set>

#include "util/c_handle.h"

namespace tsy::platform {
namespace {

using Menu = CHandle<GMenu, g_object_unref>;
using Item = CHandle<GMenuItem, g_object_unref>;

// The model attribute holding a submenu's accessible description.
constexpr const char* kDescriptionAttribute = "x-tsy-description";

void add_item(GMenu* menu, const std::string& label, const std::string& action, const char* accel = nullptr) {
  Item item(g_menu_item_new(label.c_str(), action.c_str()));
  // Shown beside the item; the key itself is the application's or the page's.
  if (accel) g_menu_item_set_attribute(item.get(), "accel", "s", accel);
  g_menu_append_item(menu, item.get());
}

void add_section(GMenu* menu, GMenu* section) { g_menu_append_section(menu, nullptr, G_MENU_MODEL(section)); }

void add_submenu(GMenu* bar, const std::string& label, GMenu* submenu, const std::string& description = "") {
  Item item(g_menu_item_new_submenu(label.c_str(), G_MENU_MODEL(submenu)));
  if (!description.empty()) g_menu_item_set_attribute(item.get(), kDescriptionAttribute, "s", description.c_str());
  g_menu_append_item(bar, item.get());
}

// The bar's items stand one for one, in order, for the model's entries (it has no sections).
void describe_item(GtkMenuShell* bar, GtkWidget* item, GMenuModel* model) {
  CHandle<GList, g_list_free> children(gtk_container_get_children(GTK_CONTAINER(bar)));
  const gint position = g_list_index(children.get(), item);
  if (position < 0 || position >= g_menu_model_get_n_items(model)) return;
  gchar* description = nullptr;
  if (!g_menu_model_get_item_attribute(model, position, kDescriptionAttribute, "s", &description)) return;
  atk_object_set_description(gtk_widget_get_accessible(item), description);
  g_free(description);
}

void on_item_inserted(GtkMenuShell* bar, GtkWidget* item, gint, gpointer model) {
  describe_item(bar, item, G_MENU_MODEL(model));
}

void release_model(gpointer model, GClosure*) { g_object_unref(model); }

// Menu labels treat "_" as a mnemonic marker; the program's texts are shown as written.
std::string literal_label(std::string_view text) {
  std::string label;
  for (char c : text) {
    if (c == '_') label += '_';
    label += c;
  }
  return label;
}

}  // namespace

std::expected<void, std::string> check_submenu(const Submenu& extra) {
  static const std::set<std::string, std::less<>> reserved{kQuitAction, kAboutAction};
  std::set<std::string, std::less<>> seen;
  for (const auto& item : extra.items) {
    if (!g_action_name_is_valid(item.id.c_str()) || reserved.contains(item.id)) {
      return std::unexpected("invalid menu item id: " + item.id);
    }
    if (!seen.insert(item.id).second) return std::unexpected("duplicate menu item id: " + item.id);
    if (!item.accelerator.empty()) {
      guint key = 0;
      GdkModifierType modifiers{};
      gtk_accelerator_parse(item.accelerator.c_str(), &key, &modifiers);
      if (key == 0) return std::unexpected("invalid accelerator: " + item.accelerator);
    }
  }
  return {};
}

void fill_menu_bar(GMenu* bar, std::string_view product_name, const Submenu* extra) {
  g_menu_remove_all(bar);

  Menu file(g_menu_new());
  {
    Menu close(g_menu_new()), quit(g_menu_new());
    add_item(close.get(), "_Close Window", "win.close", "<Primary>w");
    add_item(quit.get(), "_Quit", "app.quit", "<Primary>q");
    add_section(file.get(), close.get());
    add_section(file.get(), quit.get());
  }
  add_submenu(bar, "_File", file.get());

  Menu edit(g_menu_new());
  {
    Menu history(g_menu_new()), clipboard(g_menu_new()), selection(g_menu_new());
    add_item(history.get(), "_Undo", "win.undo", "<Primary>z");
    add_item(history.get(), "_Redo", "win.redo", "<Primary><Shift>z");
    add_item(clipboard.get(), "Cu_t", "win.cut", "<Primary>x");
    add_item(clipboard.get(), "_Copy", "win.copy", "<Primary>c");
    add_item(clipboard.get(), "_Paste", "win.paste", "<Primary>v");
    add_item(selection.get(), "Select _All", "win.select-all", "<Primary>a");
    add_section(edit.get(), history.get());
    add_section(edit.get(), clipboard.get());
    add_section(edit.get(), selection.get());
  }
  add_submenu(bar, "_Edit", edit.get());

  Menu window(g_menu_new());
  {
    Menu size(g_menu_new()), zoom(g_menu_new()), close(g_menu_new());
    add_item(size.get(), "Mi_nimize", "win.minimize");
    add_item(size.get(), "Ma_ximize", "win.maximize");
    add_item(zoom.get(), "Zoom _In", "win.zoom-in", "<Primary>plus");
    add_item(zoom.get(), "Zoom _Out", "win.zoom-out", "<Primary>minus");
    add_item(zoom.get(), "_Actual Size", "win.zoom-reset", "<Primary>0");
    add_item(close.get(), "_Close Window", "win.close", "<Primary>w");
    add_section(window.get(), size.get());
    add_section(window.get(), zoom.get());
    add_section(window.get(), close.get());
  }
  add_submenu(bar, "_Window", window.get());

  Menu help(g_menu_new());
  add_item(help.get(), "_About " + literal_label(product_name), "app.about");
  add_submenu(bar, "_Help", help.get(), "About " + std::string(product_name));

  if (extra) {
    Menu submenu(g_menu_new());
    for (const auto& item : extra->items) add_item(submenu.get(), literal_label(item.text), "app." + item.id);
    add_submenu(bar, literal_label(extra->text), submenu.get(), extra->description);
  }
}

void describe_menu_bar_items(GtkMenuShell* bar, GMenuModel* model) {
  CHandle<GList, g_list_free> children(gtk_container_get_children(GTK_CONTAINER(bar)));
  for (GList* node = children.get(); node; node = node->next) describe_item(bar, GTK_WIDGET(node->data), model);
  // GTK replaces the items when the model changes; each new one passes through "insert",
  // whose own handler puts it in place before this one runs.
  g_signal_connect_data(bar, "insert", G_CALLBACK(on_item_inserted), g_object_ref(model), release_model,
                        G_CONNECT_AFTER);
}

}  // namespace tsy::platform
