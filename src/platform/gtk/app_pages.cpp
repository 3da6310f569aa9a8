/*
 * Answers page requests for the tsy scheme from data compiled into the program. web_context
 * registers serve_page on the shared context once. Each request then goes from its URI through
 * page_name to a resource name, which find_page looks up, and a request that yields no page ends
 * in a not-found error.
 */
#include "platform/gtk/app_pages.h"

#include "platform/shell/page_policy.h"
#include "platform/startup_timeline.h"

namespace tsy::platform {
namespace {

constexpr const char* kScheme = "tsy";
constexpr const char* kPagePrefix = "/com/mallowfen/tsy-desktop/pages/";

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto name = uri ? page_name(uri, kAppOrigin) : std::nullopt;
  auto bytes = name ? find_page(*name) : nullptr;
  if (!bytes) {
    CHandle<GError, g_error_free> error(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const gsize size = g_bytes_get_size(bytes.get());
  // The stream holds its own reference to the bytes and the request one to the stream, so both
  // handles may let go on return.
  CHandle<GInputStream, g_object_unref> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(size), "text/html");
}

}  // namespace

CHandle<GBytes, g_bytes_unref> find_page(const std::string& name) {
  std::string path = kPagePrefix + name;
  // A missing resource gives null, which serve_page turns into its error.
  return CHandle<GBytes, g_bytes_unref>(
      g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
}

WebKitWebContext* web_context() {
  static WebKitWebContext* const context = [] {
    WebKitWebContext* made = webkit_web_context_get_default();
    // Connected before the context is handed out, so that the first web process is seen too.
    if (startup_timeline_enabled()) {
      g_signal_connect(made, "initialize-web-extensions",
                       G_CALLBACK(+[](WebKitWebContext*, gpointer) { mark_startup("web-process-launch"); }),
                       nullptr);
    }
    webkit_web_context_register_uri_scheme(made, kScheme, serve_page, nullptr, nullptr);
    return made;
  }();
  return context;
}

}  // namespace tsy::platform
