#include "platform/gtk/single_instance.h"

#include "platform/files.h"
#include "util/c_handle.h"

namespace tsy::platform {
namespace {

constexpr int kBusCallTimeoutMs = 5000;

}  // namespace

// A launch while the running instance is ending finds the name still its own, and the
// instance gone before it answers ("Message recipient disconnected…", or no owner left to
// ask): the name is free a moment later, so the launch tries again, for up to 2 s. Another
// failure is left to g_application_run, which says it and ends the launch.
void register_instance(GApplication* app) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    GError* raw = nullptr;
    if (g_application_register(app, nullptr, &raw)) return;
    const CHandle<GError, g_error_free> error(raw);
    if (!g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) &&
        !g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) {
      return;
    }
    g_usleep(100 * 1000);
  }
}

// The running instance owns the application id on the session bus; a restarted program
// must find it free, or it would hand itself to this ending process.
void release_instance_name(GApplication* app, const std::string& identifier) {
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  if (!bus) return;
  GError* raw_error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", identifier.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      kBusCallTimeoutMs, nullptr, &raw_error);
  if (reply) g_variant_unref(reply);
  if (raw_error) {
    CHandle<GError, g_error_free> error(raw_error);
    write_stderr(std::string("restart: releasing the application name failed: ") + error->message + "\n");
  }
}

}  // namespace tsy::platform
