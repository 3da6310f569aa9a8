/*
 * Turns the shell's menu columns into a Windows menu bar and an accelerator table that share one
 * set of command ids. The constructor numbers the entries and collects their keys; build walks the
 * same columns in the same order, so an id from a menu item, the table or command_for_key leads
 * through entry back to the same MenuEntry. The entry pointers refer into the object's own copy of
 * the columns.
 */
#include "platform/win32/menu_bar.h"

#include <utility>

#include "platform/windows_text.h"

namespace tsy::platform::win32 {
namespace {

constexpr WORD kFirstCommand = 100;

}  // namespace

std::wstring key_label(const Accelerator& key) {
  std::wstring label;
  if (key.control) label += L"Ctrl+";
  if (key.shift) label += L"Shift+";
  if (key.alt) label += L"Alt+";
  label += static_cast<wchar_t>(key.key);
  return label;
}

// The loops run over columns_, not the parameter, because entries_ keeps addresses that must last
// as long as the object.
MenuBar::MenuBar(const std::vector<MenuColumn>& columns) : columns_(columns) {
  for (const MenuColumn& column : columns_) {
    for (const MenuEntry& entry : column.entries) {
      // Ids run on across columns: with three entries in the first, the second starts at 103.
      const auto command = static_cast<WORD>(kFirstCommand + entries_.size());
      entries_.push_back(&entry);
      const auto key = entry.key_use == KeyUse::Bound ? parse_accelerator(entry.key) : std::nullopt;
      if (!key) continue;
      const BYTE modifiers =
          (key->control ? FCONTROL : 0) | (key->shift ? FSHIFT : 0) | (key->alt ? FALT : 0);
      keys_.push_back({static_cast<BYTE>(FVIRTKEY | modifiers), static_cast<WORD>(key->key), command});
    }
  }
  table_ = ::CreateAcceleratorTableW(keys_.data(), static_cast<int>(keys_.size()));
}

// Moving a vector hands over its buffer, so the pointers in entries_ stay valid; a plain copy
// would leave them pointing into the other object.
MenuBar::MenuBar(MenuBar&& other) noexcept
    : columns_(std::move(other.columns_)),
      entries_(std::move(other.entries_)),
      keys_(std::move(other.keys_)),
      table_(std::exchange(other.table_, nullptr)) {}

MenuBar& MenuBar::operator=(MenuBar&& other) noexcept {
  if (this != &other) {
    if (table_) ::DestroyAcceleratorTable(table_);
    columns_ = std::move(other.columns_);
    entries_ = std::move(other.entries_);
    keys_ = std::move(other.keys_);
    table_ = std::exchange(other.table_, nullptr);
  }
  return *this;
}

MenuBar::~MenuBar() {
  if (table_) ::DestroyAcceleratorTable(table_);
}

HMENU MenuBar::build() const {
  HMENU bar = ::CreateMenu();
  std::size_t index = 0;
  for (const MenuColumn& column : columns_) {
    HMENU submenu = ::CreatePopupMenu();
    for (const MenuEntry& entry : column.entries) {
      const auto command = static_cast<UINT_PTR>(kFirstCommand + index++);
      if (entry.group_starts) ::AppendMenuW(submenu, MF_SEPARATOR, 0, nullptr);
      std::wstring text = widen(entry.text);
      // The key is shown whatever key_use says; the accelerator table takes only the bound ones.
      if (const auto key = parse_accelerator(entry.key)) text += L"\t" + key_label(*key);
      ::AppendMenuW(submenu, MF_STRING | (entry.enabled ? MF_ENABLED : MF_GRAYED), command, text.c_str());
    }
    ::AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(submenu), widen(column.text).c_str());
    if (!column.enabled) ::EnableMenuItem(bar, ::GetMenuItemCount(bar) - 1, MF_BYPOSITION | MF_GRAYED);
  }
  return bar;
}

std::optional<WORD> MenuBar::command_for_key(UINT virtual_key) const {
  auto down = [](int key) { return (::GetKeyState(key) & 0x8000) != 0; };
  const BYTE modifiers =
      (down(VK_CONTROL) ? FCONTROL : 0) | (down(VK_SHIFT) ? FSHIFT : 0) | (down(VK_MENU) ? FALT : 0);
  for (const ACCEL& key : keys_) {
    // Modifiers must match exactly: Ctrl+Shift+Q does not trigger an entry bound to Ctrl+Q.
    if (key.key == virtual_key && (key.fVirt & (FCONTROL | FSHIFT | FALT)) == modifiers) return key.cmd;
  }
  return std::nullopt;
}

const MenuEntry* MenuBar::entry(WORD command) const {
  if (command < kFirstCommand || static_cast<std::size_t>(command - kFirstCommand) >= entries_.size())
    return nullptr;
  return entries_[command - kFirstCommand];
}

}  // namespace tsy::platform::win32
