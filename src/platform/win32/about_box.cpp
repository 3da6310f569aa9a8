/*
 * Shows the program's details in a modal message box; the call returns when the user closes it.
 */
#include "platform/win32/about_box.h"

#include "platform/windows_text.h"

namespace tsy::platform::win32 {

void show_about_box(HWND owner, const ShellSettings& settings) {
  HMODULE program = ::GetModuleHandleW(nullptr);
  const std::wstring title = L"About " + widen(settings.product_name);
  const std::wstring text =
      widen(settings.product_name + "\nVersion " + settings.version + "\n\n" + settings.description);
  MSGBOXPARAMSW box{};
  box.cbSize = sizeof box;
  box.hwndOwner = owner;
  box.hInstance = program;
  // The box borrows both strings, so they must live until the call below returns.
  box.lpszText = text.c_str();
  box.lpszCaption = title.c_str();
  // MB_USERICON needs the icon in the executable; without it the standard information icon is
  // shown, and lpszIcon is ignored.
  const bool has_icon =
      ::FindResourceW(program, MAKEINTRESOURCEW(kIconResource), MAKEINTRESOURCEW(14)) != nullptr;
  box.dwStyle = MB_OK | (has_icon ? MB_USERICON : MB_ICONINFORMATION);
  box.lpszIcon = MAKEINTRESOURCEW(kIconResource);
  ::MessageBoxIndirectW(&box);
}

}  // namespace tsy::platform::win32
