/*
 * Turns a window's logical size into a frame for its monitor's DPI, and reads the result back into
 * logical units. Placing moves the window first, then sizes it, then centres it, since each step
 * depends on the one before. The geometry it fills can later be updated from the live window and
 * passed back as the saved one.
 */
#include "platform/win32/window_placement.h"

#include "platform/win32/theme_and_dpi.h"

namespace tsy::platform::win32 {

bool place(HWND window, const WindowSpec& spec, bool has_menu, const std::optional<WindowGeometry>& saved,
           HWND centre_on, WindowGeometry& geometry) {
  WindowGeometry size{.width = spec.width, .height = spec.height};
  if (saved) {
    size = restored_size(*saved, spec.min_width, spec.min_height, 0);
    RECT area{saved->x, saved->y, saved->x + size.width, saved->y + size.height};
    if (::MonitorFromRect(&area, MONITOR_DEFAULTTONULL)) {
      ::SetWindowPos(window, nullptr, saved->x, saved->y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    }
  }
  // Read only after the move above, since the saved position may lie on a monitor with another
  // DPI.
  const UINT dpi = ::GetDpiForWindow(window);
  RECT frame{0, 0, scaled(size.width, dpi), scaled(size.height, dpi)};
  const auto style = static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_STYLE));
  const auto ex_style = static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_EXSTYLE));
  ::AdjustWindowRectExForDpi(&frame, style, has_menu, ex_style, dpi);
  if (size.width > 0 && size.height > 0) {
    ::SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                   SWP_NOMOVE | SWP_NOZORDER);
  }
  if (spec.centred) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoW(::MonitorFromWindow(centre_on ? centre_on : window, MONITOR_DEFAULTTONEAREST),
                      &monitor);
    const RECT around = monitor.rcWork;
    RECT now{};
    ::GetWindowRect(window, &now);
    // Uses the window's real size after sizing: 800 pixels wide in a work area from 1920 to 3840
    // gives 1920 + (1920 - 800) / 2 = 2480.
    const int x = around.left + (around.right - around.left - (now.right - now.left)) / 2;
    const int y = around.top + (around.bottom - around.top - (now.bottom - now.top)) / 2;
    ::SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  }
  geometry = {.width = size.width, .height = size.height};
  if (has_menu) remember_position(window, geometry);
  return saved && saved->maximized;
}

void remember_position(HWND window, WindowGeometry& geometry) {
  geometry.maximized = ::IsZoomed(window);
  // Keeps the earlier position and size, so a maximised window still has a normal rectangle to
  // return to.
  if (geometry.maximized || ::IsIconic(window)) return;
  RECT frame{}, client{};
  ::GetWindowRect(window, &frame);
  ::GetClientRect(window, &client);
  const UINT dpi = ::GetDpiForWindow(window);
  geometry.x = frame.left;
  geometry.y = frame.top;
  // An empty page area leaves the last known size in place.
  if (client.right > 0 && client.bottom > 0) {
    geometry.width = unscaled(client.right, dpi);
    geometry.height = unscaled(client.bottom, dpi);
  }
}

}  // namespace tsy::platform::win32
