// The main window's menu bar and its keyboard accelerators, rendered from the shell's menu
// (platform/standard_menu.h). Windows builds only; main thread.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/shell/standard_menu.h"

namespace tsy::platform::win32 {

// A menu bar with the keys its entries bind. Owns the accelerator table; the menu is handed
// to a window (SetMenu), which then owns it.
class MenuBar {
 public:
  explicit MenuBar(const std::vector<MenuColumn>& columns);
  MenuBar(MenuBar&& other) noexcept;
  MenuBar& operator=(MenuBar&& other) noexcept;
  ~MenuBar();

  // A new menu bar for a window to own.
  HMENU build() const;
  HACCEL accelerators() const { return table_; }
  // The command the key (with the modifier keys down now) stands for: what the page's view
  // hands back when it has the keyboard.
  std::optional<WORD> command_for_key(UINT virtual_key) const;
  // The entry of a command id; nullptr for none.
  const MenuEntry* entry(WORD command) const;

 private:
  std::vector<MenuColumn> columns_;
  std::vector<const MenuEntry*> entries_;  // by command id - kFirstCommand, into columns_
  std::vector<ACCEL> keys_;
  HACCEL table_ = nullptr;
};

// The key as Windows shows it beside an item: "Ctrl+Shift+Q".
std::wstring key_label(const Accelerator& key);

}  // namespace tsy::platform::win32
