// The main window's size, position and maximised state, kept from one start to the next in
// "window-state.ini" in the program's local data folder (the shells' own files share this
// one form).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tsy::platform {

struct WindowGeometry {
  int width = 0, height = 0, x = 0, y = 0;
  bool maximized = false;
};

// "<local data folder>/<identifier>/window-state.ini".
std::expected<std::filesystem::path, std::string> window_state_file(const std::string& identifier);

// A missing or unreadable file, or one with a missing or bad value, gives nothing.
std::optional<WindowGeometry> load_window_geometry(const std::filesystem::path& file);
// Replaces the file atomically, making its folder when missing.
std::expected<void, std::string> save_window_geometry(const std::filesystem::path& file, const WindowGeometry& geometry);

// The size to open the window at: the saved one, never below the minimum (sizes of the page
// area; `extra_height` is what the window adds above it, such as a menu bar).
WindowGeometry restored_size(const WindowGeometry& saved, int min_width, int min_height, int extra_height);

}  // namespace tsy::platform
