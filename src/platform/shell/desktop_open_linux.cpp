/*
 * Hands files to the desktop through GIO and returns GLib's message text on failure. Both
 * functions first turn the path into a file URI, which needs an absolute path. Showing a file
 * tries the session bus, then falls back to launching its parent folder.
 */
#include "platform/shell/desktop_open.h"

#include <gio/gio.h>

#include "util/c_handle.h"

namespace tsy::platform {
namespace {

constexpr int kBusCallTimeoutMs = 5000;

}  // namespace

std::expected<void, std::string> open_with_desktop(const std::filesystem::path& file) {
  GError* raw_error = nullptr;
  CHandle<char, g_free> uri(g_filename_to_uri(file.c_str(), nullptr, &raw_error));
  if (uri && g_app_info_launch_default_for_uri(uri.get(), nullptr, &raw_error)) return {};
  // At most one step has set the error, since a failed conversion skips the launch.
  CHandle<GError, g_error_free> error(raw_error);
  return std::unexpected(std::string(error ? error->message : "no handler"));
}

std::expected<FolderShown, std::string> show_in_file_manager(const std::filesystem::path& file) {
  GError* raw_error = nullptr;
  CHandle<char, g_free> uri(g_filename_to_uri(file.c_str(), nullptr, &raw_error));
  CHandle<GDBusConnection, g_object_unref> bus(uri ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error)
                                                   : nullptr);
  if (bus) {
    const char* const uris[] = {uri.get(), nullptr};
    // `^as` reads the null-terminated array. The call consumes the floating tuple, so only the
    // reply needs a handle.
    CHandle<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &raw_error));
    if (reply) return FolderShown::FileSelected;
  }
  // No file manager answers on the bus: the folder, with whatever opens folders.
  g_clear_error(&raw_error);
  // GLib needs an empty error slot here, so the caller sees only the folder attempt's error.
  CHandle<char, g_free> folder(g_filename_to_uri(file.parent_path().c_str(), nullptr, &raw_error));
  if (folder && g_app_info_launch_default_for_uri(folder.get(), nullptr, &raw_error))
    return FolderShown::FolderOpened;
  CHandle<GError, g_error_free> error(raw_error);
  return std::unexpected(std::string(error ? error->message : "no handler"));
}

}  // namespace tsy::platform
