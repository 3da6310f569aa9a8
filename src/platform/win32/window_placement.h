// Where the shell's windows open and what the main window remembers of its place, in
// logical pixels at each monitor's DPI. Windows builds only; main thread.
#pragma once

#include <windows.h>

#include <optional>

#include "platform/shell.h"
#include "platform/shell/window_geometry.h"

namespace tsy::platform::win32 {

// Sizes and places a new, hidden window for its monitor's DPI: the main window where it was
// last (`saved`; its size never below the minimum, its position only where a monitor shows
// part of it), a centred one on the screen `centre_on` is on (or, without it, its own).
// Sets `geometry` to what it did; returns whether the window opens maximised.
bool place(HWND window, const WindowSpec& spec, bool has_menu, const std::optional<WindowGeometry>& saved,
           HWND centre_on, WindowGeometry& geometry);

// Keeps the window's size (of the page area) and position while it is neither maximised nor
// minimised, and whether it is maximised.
void remember_position(HWND window, WindowGeometry& geometry);

}  // namespace tsy::platform::win32
