// The main window's menu bar and its keyboard accelerators: File, Edit, Window, Help and the
// program's own submenu. Windows builds only; main thread.
#pragma once

#include <windows.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace tsy::platform::win32 {

// The standard items' command ids; the program's items follow from kFirstProgramCommand,
// in their order in the submenu.
enum Command : WORD {
  kCloseWindow = 100,
  kExit,
  kUndo,
  kRedo,
  kCut,
  kCopy,
  kPaste,
  kSelectAll,
  kMinimize,
  kMaximize,
  kAbout,
  kFirstProgramCommand = 1000,
};

// A menu bar with the accelerators its items name. Owns the accelerator table; the menu is
// handed to a window (SetMenu), which then owns it.
class MenuBar {
 public:
  // Checks the program's submenu: item ids present and unique, accelerators written as
  // "<Primary>q" (modifiers <Primary>, <Control>, <Shift>, <Alt>, then one letter or digit).
  static std::expected<MenuBar, std::string> make(std::string_view product_name, const Submenu* extra);

  MenuBar(MenuBar&& other) noexcept;
  MenuBar& operator=(MenuBar&& other) noexcept;
  ~MenuBar();

  // A new menu bar for a window to own.
  HMENU build() const;
  HACCEL accelerators() const { return table_; }
  // The command the key (with the modifier keys down now) stands for: what the page's view
  // hands back when it has the keyboard.
  std::optional<WORD> command_for_key(UINT virtual_key) const;
  // The program item of a command id; nullptr for a standard one.
  const MenuItem* program_item(WORD command) const;

 private:
  MenuBar(std::string product_name, std::optional<Submenu> extra, std::vector<ACCEL> keys,
          std::vector<std::wstring> key_labels);

  std::string product_name_;
  std::optional<Submenu> extra_;
  std::vector<ACCEL> keys_;
  std::vector<std::wstring> key_labels_;  // per program item: the key shown beside it, or empty
  HACCEL table_ = nullptr;
};

// The menu's text for a label shown as written: "&" doubled, so it marks no mnemonic.
std::wstring literal_menu_text(std::string_view text);

}  // namespace tsy::platform::win32
