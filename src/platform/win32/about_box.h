// The About box: the program's name, version and description beside its icon. Windows
// builds only; main thread.
#pragma once

#include <windows.h>

#include "platform/app_shell.h"

namespace tsy::platform::win32 {

// The program's icon: icon resource 1 of the executable (tsy-desktop.rc).
inline constexpr WORD kIconResource = 1;

void show_about_box(HWND owner, const ShellSettings& settings);

}  // namespace tsy::platform::win32
