/*
 * Writes the window's geometry as a small INI file and reads it back. Loading needs all four
 * numbers, so a caller gets a whole geometry or none. Saving writes the very keys that loading
 * looks up, so the two must change together. restored_size then raises a loaded size to what the
 * window needs at least.
 */
#include "platform/shell/window_geometry.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <system_error>

#include "platform/files.h"
#include "platform/folders.h"
#include "util/lines.h"

namespace tsy::platform {
namespace {

// An INI group as GLib's key files write it; the Linux shell wrote the file that way first.
constexpr std::string_view kGroup = "[main-window]";
// The file holds five short lines; anything much longer is not ours.
constexpr std::size_t kMostBytes = 4096;

std::optional<int> number(const std::map<std::string, std::string, std::less<>>& values, std::string_view key) {
  const auto found = values.find(key);
  if (found == values.end()) return std::nullopt;
  int value = 0;
  const auto& text = found->second;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so the end is tested too: "800px"
  // yields 800 but is refused. A value too large for int comes back as an error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::filesystem::path, std::string> window_state_file(const std::string& identifier) {
  auto folder = local_data_folder();
  if (!folder) return folder;
  return *folder / identifier / "window-state.ini";
}

std::optional<WindowGeometry> load_window_geometry(const std::filesystem::path& file) {
  const auto text = read_regular_file(file, kMostBytes);
  // The size is tested here as well, so no text above the limit is parsed, whatever the read
  // returns.
  if (!text || text->size() > kMostBytes) return std::nullopt;
  std::map<std::string, std::string, std::less<>> values;
  bool in_group = false;
  for (std::string_view line : split_lines(*text)) {
    if (line.starts_with('[')) {
      // The header of any other group switches reading off again, so a "width" there is not taken
      // for ours.
      in_group = line == kGroup;
    } else if (const size_t equals = line.find('='); in_group && equals != std::string_view::npos) {
      // emplace keeps the first of two equal keys. Spaces are not trimmed: "width = 800" is stored
      // under "width " and not found.
      values.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
  }
  const auto width = number(values, "width"), height = number(values, "height");
  const auto x = number(values, "x"), y = number(values, "y");
  // x and y may be negative, as on a monitor left of the main one; a size must be positive.
  if (!width || !height || !x || !y || *width <= 0 || *height <= 0) return std::nullopt;
  // Unlike the numbers, this key may be missing: anything but "true" counts as not maximised.
  const auto maximized = values.find("maximized");
  return WindowGeometry{.width = *width,
                        .height = *height,
                        .x = *x,
                        .y = *y,
                        .maximized = maximized != values.end() && maximized->second == "true"};
}

std::expected<void, std::string> save_window_geometry(const std::filesystem::path& file,
                                                      const WindowGeometry& geometry) {
  std::error_code error;
  // A folder that already exists is no error here.
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return std::unexpected(error.message());
  const std::string text = std::string(kGroup) + "\nwidth=" + std::to_string(geometry.width) +
                           "\nheight=" + std::to_string(geometry.height) + "\nx=" + std::to_string(geometry.x) +
                           "\ny=" + std::to_string(geometry.y) +
                           "\nmaximized=" + (geometry.maximized ? "true" : "false") + "\n";
  return replace_file(file, text);
}

WindowGeometry restored_size(const WindowGeometry& saved, int min_width, int min_height, int extra_height) {
  WindowGeometry restored = saved;
  restored.width = std::max(saved.width, min_width);
  // The extra height raises only the minimum. With a minimum of 400 and 30 extra, a saved 410
  // becomes 430, while 600 stays 600.
  restored.height = std::max(saved.height, min_height + extra_height);
  return restored;
}

}  // namespace tsy::platform
