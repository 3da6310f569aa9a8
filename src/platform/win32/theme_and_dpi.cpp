/*
 * Applies the user's light or dark choice to title bars and converts sizes between logical and
 * physical pixels.
 */
#include "platform/win32/theme_and_dpi.h"

#include <dwmapi.h>

#include <string_view>

namespace tsy::platform::win32 {
namespace {

constexpr int kLogicalDpi = 96;
// Not yet in mingw-w64's dwmapi.h (Windows 10 20H1 and later).
constexpr DWORD kUseImmersiveDarkMode = 20;

bool system_uses_dark_mode() {
  // Starts as light, and a failed read also counts as light, so a missing value gives a light
  // title bar.
  DWORD light = 1, size = sizeof light;
  const LSTATUS read =
      ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
  return read == ERROR_SUCCESS && light == 0;
}

}  // namespace

void follow_system_theme(HWND window) {
  const BOOL dark = system_uses_dark_mode();
  ::DwmSetWindowAttribute(window, kUseImmersiveDarkMode, &dark, sizeof dark);
}

bool is_theme_change(LPARAM lparam) {
  return lparam && std::wstring_view(reinterpret_cast<const wchar_t*>(lparam)) == L"ImmersiveColorSet";
}

// MulDiv rounds to the nearest: 15 at 120 DPI is 18.75 and gives 19; unscaled turns 19 into 15.2,
// so 15 again.
int scaled(int logical, UINT dpi) { return ::MulDiv(logical, static_cast<int>(dpi), kLogicalDpi); }
int unscaled(int physical, UINT dpi) { return ::MulDiv(physical, kLogicalDpi, static_cast<int>(dpi)); }

}  // namespace tsy::platform::win32
