#include "platform/win32/menu_bar.h"

#include <cctype>
#include <set>
#include <utility>

#include "platform/windows_text.h"

namespace tsy::platform::win32 {
namespace {

struct Key {
  ACCEL accel{};
  std::wstring label;  // "Ctrl+Shift+Q"
};

// "<Primary>q" as GTK writes accelerators, which the program's menu uses on every platform.
std::optional<Key> parse_key(std::string_view text) {
  static const std::pair<std::string_view, std::pair<BYTE, const wchar_t*>> kModifiers[] = {
      {"<Primary>", {FCONTROL, L"Ctrl+"}},
      {"<Control>", {FCONTROL, L"Ctrl+"}},
      {"<Shift>", {FSHIFT, L"Shift+"}},
      {"<Alt>", {FALT, L"Alt+"}},
  };
  Key key;
  key.accel.fVirt = FVIRTKEY;
  for (bool found = true; found;) {
    found = false;
    for (const auto& [name, modifier] : kModifiers) {
      if (text.starts_with(name)) {
        if (!(key.accel.fVirt & modifier.first)) key.label += modifier.second;
        key.accel.fVirt |= modifier.first;
        text.remove_prefix(name.size());
        found = true;
      }
    }
  }
  if (text.size() != 1 || !std::isalnum(static_cast<unsigned char>(text[0]))) return std::nullopt;
  const auto letter = static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(text[0])));
  key.accel.key = letter;
  key.label += letter;
  return key;
}

void add(HMENU menu, WORD command, const wchar_t* text) { ::AppendMenuW(menu, MF_STRING, command, text); }

void add_submenu(HMENU bar, HMENU submenu, const std::wstring& text) {
  ::AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(submenu), text.c_str());
}

}  // namespace

std::wstring literal_menu_text(std::string_view text) {
  std::wstring literal;
  for (wchar_t c : widen(text)) {
    if (c == L'&') literal += L'&';
    literal += c;
  }
  return literal;
}

std::expected<MenuBar, std::string> MenuBar::make(std::string_view product_name, const Submenu* extra) {
  // Close Window is the one standard item with a key of the program's own: the editing keys
  // belong to the page, which handles them itself.
  std::vector<ACCEL> keys{{FVIRTKEY | FCONTROL, 'W', kCloseWindow}};
  std::vector<std::wstring> key_labels;
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; extra && i < extra->items.size(); ++i) {
    const MenuItem& item = extra->items[i];
    if (item.id.empty()) return std::unexpected("invalid menu item id: " + item.id);
    if (!seen.insert(item.id).second) return std::unexpected("duplicate menu item id: " + item.id);
    key_labels.emplace_back();
    if (item.accelerator.empty()) continue;
    auto key = parse_key(item.accelerator);
    if (!key) return std::unexpected("invalid accelerator: " + item.accelerator);
    key->accel.cmd = static_cast<WORD>(kFirstProgramCommand + i);
    keys.push_back(key->accel);
    key_labels.back() = key->label;
  }
  return MenuBar(std::string(product_name), extra ? std::optional<Submenu>(*extra) : std::nullopt, std::move(keys),
                 std::move(key_labels));
}

MenuBar::MenuBar(std::string product_name, std::optional<Submenu> extra, std::vector<ACCEL> keys,
                 std::vector<std::wstring> key_labels)
    : product_name_(std::move(product_name)),
      extra_(std::move(extra)),
      keys_(std::move(keys)),
      key_labels_(std::move(key_labels)),
      table_(::CreateAcceleratorTableW(keys_.data(), static_cast<int>(keys_.size()))) {}

MenuBar::MenuBar(MenuBar&& other) noexcept
    : product_name_(std::move(other.product_name_)),
      extra_(std::move(other.extra_)),
      keys_(std::move(other.keys_)),
      key_labels_(std::move(other.key_labels_)),
      table_(std::exchange(other.table_, nullptr)) {}

MenuBar& MenuBar::operator=(MenuBar&& other) noexcept {
  if (this != &other) {
    if (table_) ::DestroyAcceleratorTable(table_);
    product_name_ = std::move(other.product_name_);
    extra_ = std::move(other.extra_);
    keys_ = std::move(other.keys_);
    key_labels_ = std::move(other.key_labels_);
    table_ = std::exchange(other.table_, nullptr);
  }
  return *this;
}

MenuBar::~MenuBar() {
  if (table_) ::DestroyAcceleratorTable(table_);
}

HMENU MenuBar::build() const {
  HMENU bar = ::CreateMenu();

  HMENU file = ::CreatePopupMenu();
  add(file, kCloseWindow, L"&Close Window\tCtrl+W");
  add(file, kExit, L"E&xit");
  add_submenu(bar, file, L"&File");

  HMENU edit = ::CreatePopupMenu();
  add(edit, kUndo, L"&Undo\tCtrl+Z");
  add(edit, kRedo, L"&Redo\tCtrl+Y");
  ::AppendMenuW(edit, MF_SEPARATOR, 0, nullptr);
  add(edit, kCut, L"Cu&t\tCtrl+X");
  add(edit, kCopy, L"&Copy\tCtrl+C");
  add(edit, kPaste, L"&Paste\tCtrl+V");
  add(edit, kSelectAll, L"Select &All\tCtrl+A");
  add_submenu(bar, edit, L"&Edit");

  HMENU window = ::CreatePopupMenu();
  add(window, kMinimize, L"Mi&nimize");
  add(window, kMaximize, L"Ma&ximize");
  add(window, kCloseWindow, L"&Close Window\tCtrl+W");
  add_submenu(bar, window, L"&Window");

  HMENU help = ::CreatePopupMenu();
  add(help, kAbout, (L"&About " + literal_menu_text(product_name_)).c_str());
  add_submenu(bar, help, L"&Help");

  if (extra_) {
    HMENU submenu = ::CreatePopupMenu();
    for (std::size_t i = 0; i < extra_->items.size(); ++i) {
      const MenuItem& item = extra_->items[i];
      std::wstring text = literal_menu_text(item.text);
      if (!key_labels_[i].empty()) text += L"\t" + key_labels_[i];
      const UINT flags = MF_STRING | (extra_->enabled && item.enabled ? MF_ENABLED : MF_GRAYED);
      ::AppendMenuW(submenu, flags, kFirstProgramCommand + i, text.c_str());
    }
    add_submenu(bar, submenu, literal_menu_text(extra_->text));
    if (!extra_->enabled) ::EnableMenuItem(bar, ::GetMenuItemCount(bar) - 1, MF_BYPOSITION | MF_GRAYED);
  }
  return bar;
}

std::optional<WORD> MenuBar::command_for_key(UINT virtual_key) const {
  auto down = [](int key) { return (::GetKeyState(key) & 0x8000) != 0; };
  const BYTE modifiers = (down(VK_CONTROL) ? FCONTROL : 0) | (down(VK_SHIFT) ? FSHIFT : 0) | (down(VK_MENU) ? FALT : 0);
  for (const ACCEL& key : keys_) {
    if (key.key == virtual_key && (key.fVirt & (FCONTROL | FSHIFT | FALT)) == modifiers) return key.cmd;
  }
  return std::nullopt;
}

const MenuItem* MenuBar::program_item(WORD command) const {
  if (!extra_ || command < kFirstProgramCommand || static_cast<std::size_t>(command - kFirstProgramCommand) >= extra_->items.size()) {
    return nullptr;
  }
  return &extra_->items[command - kFirstProgramCommand];
}

}  // namespace tsy::platform::win32
