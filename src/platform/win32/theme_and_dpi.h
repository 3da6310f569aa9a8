// How the shell's windows follow the user's system settings: the light or dark title bar,
// and sizes in logical pixels at each monitor's DPI. Windows builds only.
#pragma once

#include <windows.h>

namespace tsy::platform::win32 {

// The window's title bar dark where the user chose dark apps, light otherwise.
void follow_system_theme(HWND window);
// Whether a WM_SETTINGCHANGE's `lparam` says the user's colour choice changed.
bool is_theme_change(LPARAM lparam);

// Logical pixels (96 per inch) to the monitor's, and back.
int scaled(int logical, UINT dpi);
int unscaled(int physical, UINT dpi);

}  // namespace tsy::platform::win32
