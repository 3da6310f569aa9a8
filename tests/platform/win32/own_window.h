// Finds a top-level window of this process by its title, as the tests that drive the shell
// over the WebView2 double reach its windows. Windows builds only.
#pragma once

#include <windows.h>

#include <string>

namespace tsy::testing {

inline HWND own_window_titled(const std::wstring& title) {
  struct Search {
    std::wstring title;
    HWND found = nullptr;
  } search{title};
  ::EnumWindows(
      [](HWND hwnd, LPARAM data) -> BOOL {
        auto* search = reinterpret_cast<Search*>(data);
        DWORD process = 0;
        ::GetWindowThreadProcessId(hwnd, &process);
        wchar_t text[256];
        if (process == ::GetCurrentProcessId() && ::GetWindowTextW(hwnd, text, 256) && search->title == text) {
          search->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace tsy::testing
