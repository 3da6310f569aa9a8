// The menu bar every shell shows: the standard File, Edit, Window and Help submenus, as one
// table with each desktop's conventions in it, and the program's own submenu after them.
// The shells only render it (GMenu on Linux, HMENU on Windows) and carry out its commands.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace tsy::platform {

// Where the menu is shown; the two differ where their desktops' conventions do.
enum class MenuDesktop { Gnome, Windows };

enum class MenuCommand {
  CloseWindow,
  Quit,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,
  Maximize,
  ZoomIn,
  ZoomOut,
  ZoomReset,
  About,
  Program,  // one of the program's own items
};

// How the shell treats an item's key: shown beside it and bound to the item, or only
// shown (the page's own key, which the page handles itself).
enum class KeyUse { Bound, Shown };

struct MenuEntry {
  MenuCommand command = MenuCommand::Program;
  std::string text;  // "&" marks the mnemonic's letter, "&&" is a literal "&"
  std::string key;   // "<Primary>w"; empty: none
  KeyUse key_use = KeyUse::Bound;
  bool enabled = true;
  bool group_starts = false;  // a separator (or a new section) comes before it
  std::string program_id;     // the program's item id (command Program)
};

struct MenuColumn {
  std::string text;  // with its mnemonic as MenuEntry::text
  bool enabled = true;
  // Read by screen readers after the text (tells the two Help menus apart); empty: none.
  std::string description;
  std::vector<MenuEntry> entries;
};

// File, Edit, Window and Help as `desktop` shows them, then `extra` when given.
std::vector<MenuColumn> menu_bar(MenuDesktop desktop, std::string_view product_name, const Submenu* extra);

// Checks the program's submenu: ids made of letters, digits, "." and "-", unique, none of
// the standard actions' ("quit", "about"); keys as "<Primary>q" (modifiers <Primary>,
// <Control>, <Shift>, <Alt>, then one letter or digit).
std::expected<void, std::string> check_submenu(const Submenu& extra);

struct Accelerator {
  bool control = false;  // <Primary> or <Control>
  bool shift = false;
  bool alt = false;
  char key = 0;  // upper-case letter or digit
};
// "<Primary>w", "<Control><Shift>z": modifiers, then one letter or digit; nullopt for
// anything else.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// A text with its mnemonic marked as GTK marks it: "&File" is "_File", "&&" a plain "&", and
// a plain "_" doubled. (Windows marks them as the table does.)
std::string underscore_mnemonics(std::string_view text);

// A program's text shown as written: "&" doubled, so that it marks no mnemonic.
std::string literal_text(std::string_view text);

}  // namespace tsy::platform
