/*
 * Cuts WebKit's proposed context menu down, in place, to a fixed set of stock actions. One pass
 * removes every separator and unwanted item, and puts a new separator back only once a kept item
 * follows.
 */
#include "platform/gtk/context_menu.h"

#include <set>
#include <vector>

namespace tsy::platform {

// An application's context menu: editing and copying, without navigation or inspection.
gboolean keep_editing_items(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                            gpointer) {
  static const std::set<WebKitContextMenuAction> kept{
      WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
      WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD,
      WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD,
      WEBKIT_CONTEXT_MENU_ACTION_COPY,
      WEBKIT_CONTEXT_MENU_ACTION_CUT,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
      WEBKIT_CONTEXT_MENU_ACTION_DELETE,
      WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
      WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
      WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
      WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
      WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
      WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
      WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
      WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
      WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR,
  };
  // Works on a copy of the pointers, because removing items changes the list being walked.
  std::vector<WebKitContextMenuItem*> items;
  for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
    items.push_back(static_cast<WebKitContextMenuItem*>(node->data));
  }
  // Keeps the wanted items, with one separator between groups and none at the ends.
  bool separator_due = false, any_kept = false;
  for (WebKitContextMenuItem* item : items) {
    if (webkit_context_menu_item_is_separator(item)) {
      // Only remembered here: Copy, separator, Reload, separator, Paste ends as Copy, separator,
      // Paste. A separator before the first kept item is never due, and one after the last is
      // never inserted.
      separator_due = any_kept;
      webkit_context_menu_remove(menu, item);
    } else if (!kept.contains(webkit_context_menu_item_get_stock_action(item))) {
      webkit_context_menu_remove(menu, item);
    } else {
      if (separator_due) {
        // The index is looked up in the menu as it is now, since earlier removals have shifted the
        // positions; inserting there puts the separator just before the item.
        webkit_context_menu_insert(
            menu, webkit_context_menu_item_new_separator(),
            static_cast<gint>(g_list_index(webkit_context_menu_get_items(menu), item)));
      }
      separator_due = false;
      any_kept = true;
    }
  }
  return any_kept ? FALSE : TRUE;  // TRUE: no menu at all
}

}  // namespace tsy::platform
