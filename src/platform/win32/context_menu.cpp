/*
 * Trims the page view's context menu to editing, copying and text input items when one is
 * requested. limit_context_menu registers the handler; keep_editing_items then edits the engine's
 * own item collection in place, removing what is not on its list and the separators this leaves
 * without a purpose. A view that lacks the menu interface has its default menus switched off
 * instead.
 */
#include "platform/win32/context_menu.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace tsy::platform::win32 {
namespace {

void keep_editing_items(ICoreWebView2ContextMenuRequestedEventArgs* args) {
  static constexpr std::string_view kKept[] = {"undo",
                                               "redo",
                                               "cut",
                                               "copy",
                                               "paste",
                                               "pasteAndMatchStyle",
                                               "selectAll",
                                               "copyLinkLocation",
                                               "copyImage",
                                               "copyImageLocation",
                                               "emoji",
                                               "spellCheck",
                                               "writingDirection"};
  ComPtr<ICoreWebView2ContextMenuItemCollection> items;
  if (FAILED(args->get_MenuItems(&items)) || !items) return;
  UINT32 count = 0;
  items->get_Count(&count);
  // From the end, so that the indices of the items still to look at stay.
  bool separator_next = true;
  // With back, separator, copy, separator, inspect the walk drops inspect and the separator after
  // copy, keeps copy and the first separator, and drops back.
  for (UINT32 i = count; i-- > 0;) {
    ComPtr<ICoreWebView2ContextMenuItem> item;
    if (FAILED(items->GetValueAtIndex(i, &item)) || !item) continue;
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind{};
    item->get_Kind(&kind);
    const std::string name = take_string([&](LPWSTR* text) { return item->get_Name(text); });
    const bool separator = kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR;
    // A separator stays only when the item kept below it is not a separator; starting with
    // separator_next true also drops one at the bottom.
    const bool kept = separator ? !separator_next : std::ranges::find(kKept, name) != std::end(kKept);
    if (!kept) {
      items->RemoveValueAtIndex(i);
      continue;
    }
    separator_next = separator;
  }
  // No separator at the top either.
  ComPtr<ICoreWebView2ContextMenuItem> first;
  // The walk cannot know that nothing above a separator will be kept, so one may be left first.
  COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind{};
  if (SUCCEEDED(items->GetValueAtIndex(0, &first)) && first && SUCCEEDED(first->get_Kind(&kind)) &&
      kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR) {
    items->RemoveValueAtIndex(0);
  }
  items->get_Count(&count);
  // With nothing left, marking the request handled keeps the engine from showing a menu of its
  // own.
  if (count == 0) args->put_Handled(TRUE);
}

}  // namespace

void limit_context_menu(const ComPtr<ICoreWebView2>& view, ICoreWebView2Settings* settings) {
  ComPtr<ICoreWebView2_11> menus;
  if (FAILED(view.As(&menus))) {
    if (settings) settings->put_AreDefaultContextMenusEnabled(FALSE);
    return;
  }
  EventRegistrationToken token{};
  menus->add_ContextMenuRequested(callback<ICoreWebView2ContextMenuRequestedEventHandler>(
                                      [](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
                                        keep_editing_items(args);
                                        return S_OK;
                                      })
                                      .Get(),
                                  &token);
}

}  // namespace tsy::platform::win32
