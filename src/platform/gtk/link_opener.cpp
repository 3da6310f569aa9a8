/*
 * Hands a URI to the desktop's default handler without waiting for it; the outcome arrives later
 * in a callback on the main loop, which writes a failure to standard error.
 */
#include "platform/gtk/link_opener.h"

#include <gtk/gtk.h>

#include <string>

#include "platform/files.h"
#include "util/c_handle.h"

namespace tsy::platform {

void open_link_elsewhere(const char* uri) {
  CHandle<GdkAppLaunchContext, g_object_unref> context(
      gdk_display_get_app_launch_context(gdk_display_get_default()));
  g_app_info_launch_default_for_uri_async(
      uri, G_APP_LAUNCH_CONTEXT(context.get()), nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        GError* raw_error = nullptr;
        // False comes with the error set, and the handle frees it.
        if (!g_app_info_launch_default_for_uri_finish(result, &raw_error)) {
          CHandle<GError, g_error_free> error(raw_error);
          write_stderr(std::string("opening a link failed: ") + error->message + "\n");
        }
      },
      nullptr);
}

}  // namespace tsy::platform
