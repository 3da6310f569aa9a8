/*
 * Builds the menu bar as plain data from one constant table, so that a shell has only to render
 * the columns it gets. menu_bar filters the table by desktop, files each row under its column and
 * appends the program's own submenu last. It copies that submenu's ids and keys unchecked;
 * check_submenu is the separate test for them, and belongs before it. The text helpers move
 * between the "&" form of the table, GTK's "_" form and literal text.
 */
#include "platform/shell/standard_menu.h"

#include <cctype>
#include <set>
#include <utility>

namespace tsy::platform {
namespace {

// The values index the bar that menu_bar makes from kColumnTexts, so both lists must keep the same
// order.
enum class Column { File, Edit, Window, Help };
enum class On { Both, Gnome, Windows };

struct Row {
  Column column;
  MenuCommand command;
  std::string_view text;
  std::string_view key;
  KeyUse key_use;
  // An item that differs between the desktops takes two rows, as Redo does for its two keys.
  On on;
  bool group_starts;
};

// Each desktop's standard menu: GNOME's groups its items in sections and zooms from the menu;
// Windows' has "Exit" without a key, Ctrl+Y for Redo and fewer separators. The editing keys
// are the page's own: the menu only shows them.
constexpr Row kStandardMenu[] = {
    {Column::File, MenuCommand::CloseWindow, "&Close Window", "<Primary>w", KeyUse::Bound, On::Both, false},
    {Column::File, MenuCommand::Quit, "&Quit", "<Primary>q", KeyUse::Bound, On::Gnome, true},
    {Column::File, MenuCommand::Quit, "E&xit", "", KeyUse::Bound, On::Windows, false},
    {Column::Edit, MenuCommand::Undo, "&Undo", "<Primary>z", KeyUse::Shown, On::Both, false},
    {Column::Edit, MenuCommand::Redo, "&Redo", "<Primary><Shift>z", KeyUse::Shown, On::Gnome, false},
    {Column::Edit, MenuCommand::Redo, "&Redo", "<Primary>y", KeyUse::Shown, On::Windows, false},
    {Column::Edit, MenuCommand::Cut, "Cu&t", "<Primary>x", KeyUse::Shown, On::Both, true},
    {Column::Edit, MenuCommand::Copy, "&Copy", "<Primary>c", KeyUse::Shown, On::Both, false},
    {Column::Edit, MenuCommand::Paste, "&Paste", "<Primary>v", KeyUse::Shown, On::Both, false},
    {Column::Edit, MenuCommand::SelectAll, "Select &All", "<Primary>a", KeyUse::Shown, On::Gnome, true},
    {Column::Edit, MenuCommand::SelectAll, "Select &All", "<Primary>a", KeyUse::Shown, On::Windows, false},
    {Column::Window, MenuCommand::Minimize, "Mi&nimize", "", KeyUse::Bound, On::Both, false},
    {Column::Window, MenuCommand::Maximize, "Ma&ximize", "", KeyUse::Bound, On::Both, false},
    {Column::Window, MenuCommand::ZoomIn, "Zoom &In", "<Primary>plus", KeyUse::Bound, On::Gnome, true},
    {Column::Window, MenuCommand::ZoomOut, "Zoom &Out", "<Primary>minus", KeyUse::Bound, On::Gnome, false},
    {Column::Window, MenuCommand::ZoomReset, "&Actual Size", "<Primary>0", KeyUse::Bound, On::Gnome, false},
    {Column::Window, MenuCommand::CloseWindow, "&Close Window", "<Primary>w", KeyUse::Bound, On::Gnome, true},
    {Column::Window, MenuCommand::CloseWindow, "&Close Window", "<Primary>w", KeyUse::Bound, On::Windows,
     false},
    {Column::Help, MenuCommand::About, "&About ", "", KeyUse::Bound, On::Both, false},
};

constexpr std::string_view kColumnTexts[] = {"&File", "&Edit", "&Window", "&Help"};

// The standard items' actions on GNOME, which the program's ids must not take.
const std::set<std::string, std::less<>> kReservedIds{"quit", "about"};

bool valid_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    // The cast is needed because a plain char may be negative, which std::isalnum does not accept.
    // "open-file.2" passes; "open_file" fails on its underscore.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::vector<MenuColumn> menu_bar(MenuDesktop desktop, std::string_view product_name, const Submenu* extra) {
  const On own = desktop == MenuDesktop::Gnome ? On::Gnome : On::Windows;
  std::vector<MenuColumn> bar;
  for (std::size_t column = 0; column < std::size(kColumnTexts); ++column) {
    bar.push_back(
        {.text = std::string(kColumnTexts[column]), .enabled = true, .description = "", .entries = {}});
  }
  for (const Row& row : kStandardMenu) {
    // On GNOME this drops the Windows rows, so Edit gets the Redo with Shift+Z and not the one
    // with Y.
    if (row.on != On::Both && row.on != own) continue;
    MenuEntry entry{.command = row.command,
                    .text = std::string(row.text),
                    .key = std::string(row.key),
                    .key_use = row.key_use,
                    .enabled = true,
                    .group_starts = row.group_starts,
                    .program_id = ""};
    // The table's text ends in a space for the name to follow. The name "A&B" gives "&About A&&B",
    // so its own "&" does not mark a second mnemonic.
    if (row.command == MenuCommand::About) entry.text += literal_text(product_name);
    bar[static_cast<std::size_t>(row.column)].entries.push_back(std::move(entry));
  }
  // The description is not a label and has no mnemonics, so the name goes in without doubling its
  // "&".
  bar[static_cast<std::size_t>(Column::Help)].description = "About " + std::string(product_name);
  if (extra) {
    MenuColumn own_column{.text = literal_text(extra->text),
                          .enabled = extra->enabled,
                          .description = extra->description,
                          .entries = {}};
    for (const MenuItem& item : extra->items) {
      // The submenu's state is folded into each item, so an entry's flag holds without a look at
      // its column.
      own_column.entries.push_back({.command = MenuCommand::Program,
                                    .text = literal_text(item.text),
                                    .key = item.accelerator,
                                    .key_use = KeyUse::Bound,
                                    .enabled = extra->enabled && item.enabled,
                                    .group_starts = false,
                                    .program_id = item.id});
    }
    // Added after the standard columns, so that the positions taken from Column stay right.
    bar.push_back(std::move(own_column));
  }
  return bar;
}

// Stops at the first bad item and names its id or key in the error. Labels are not checked, since
// menu_bar makes any text literal.
std::expected<void, std::string> check_submenu(const Submenu& extra) {
  std::set<std::string, std::less<>> seen;
  for (const auto& item : extra.items) {
    if (!valid_id(item.id) || kReservedIds.contains(item.id))
      return std::unexpected("invalid menu item id: " + item.id);
    // insert gives false when the id is already in the set, which makes one lookup do for both
    // test and insertion.
    if (!seen.insert(item.id).second) return std::unexpected("duplicate menu item id: " + item.id);
    // An empty accelerator means the item has no key, which is allowed, though parse_accelerator
    // would refuse it.
    if (!item.accelerator.empty() && !parse_accelerator(item.accelerator)) {
      return std::unexpected("invalid accelerator: " + item.accelerator);
    }
  }
  return {};
}

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator accelerator;
  static const std::pair<std::string_view, bool Accelerator::*> kModifiers[] = {
      {"<Primary>", &Accelerator::control},
      {"<Control>", &Accelerator::control},
      {"<Shift>", &Accelerator::shift},
      {"<Alt>", &Accelerator::alt},
  };
  // Another round follows each one that found a modifier, so their order in the text is free.
  // "<Shift><Primary>z" loses <Shift> in the first round and <Primary> in the second; the third
  // finds nothing and ends the loop. A repeated modifier just sets its flag again.
  for (bool found = true; found;) {
    found = false;
    for (const auto& [name, modifier] : kModifiers) {
      if (text.starts_with(name)) {
        accelerator.*modifier = true;
        text.remove_prefix(name.size());
        found = true;
      }
    }
  }
  // What is left must be a single character, so an empty text, an unknown modifier and a named key
  // all fail: "<Primary>plus" leaves "plus".
  if (text.size() != 1 || !std::isalnum(static_cast<unsigned char>(text[0]))) return std::nullopt;
  accelerator.key = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return accelerator;
}

std::string underscore_mnemonics(std::string_view text) {
  std::string shown;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      // Takes both characters of "&&" at once; otherwise the second would be read as a mnemonic's
      // mark. "A&&B_c&d" becomes "A&B__c_d".
      if (i + 1 < text.size() && text[i + 1] == '&') {
        shown += '&';
        ++i;
      } else {
        shown += '_';
      }
      continue;
    }
    if (text[i] == '_') shown += '_';
    shown += text[i];
  }
  return shown;
}

// Only "&" is doubled: "R&D_1" becomes "R&&D_1". The "_" is special in GTK's form alone, and
// underscore_mnemonics doubles it there.
std::string literal_text(std::string_view text) {
  std::string literal;
  for (char c : text) {
    if (c == '&') literal += '&';
    literal += c;
  }
  return literal;
}

}  // namespace tsy::platform
