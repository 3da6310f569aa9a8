// GIO's proxy resolver: GNOME's settings where the desktop is GNOME (glib-networking's
// resolver), libproxy's sources elsewhere where it is installed, else a direct connection.
#include <gio/gio.h>

#include <memory>

#include "update/client/system_proxy.h"
#include "util/c_handle.h"
#include "util/stoppable_wait.h"

namespace tsy::update {
namespace {

using Context = CHandle<GMainContext, g_main_context_unref>;
using Cancellable = CHandle<GCancellable, g_object_unref>;
using Source = CHandle<GSource, g_source_unref>;

struct Lookup {
  bool done = false;
  std::optional<std::string> proxy;
};

// libcurl's form of the first proxy GIO lists that libcurl can use. GIO's SOCKS 5 and 4a
// proxies resolve host names at the proxy: libcurl's socks5h and socks4a.
std::optional<std::string> first_usable(gchar** uris) {
  for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
    const std::string_view text = *uri;
    if (text.starts_with("direct://")) return "";
    if (text.starts_with("socks5://")) return "socks5h://" + std::string(text.substr(9));
    for (std::string_view scheme : {"http://", "https://", "socks4://", "socks4a://"}) {
      if (text.starts_with(scheme)) return std::string(text);
    }
  }
  return std::nullopt;
}

// Owns the lookup's state: the caller may give up before GIO answers.
void on_looked_up(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<std::shared_ptr<Lookup>> lookup(static_cast<std::shared_ptr<Lookup>*>(data));
  gchar** uris = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, nullptr);
  (*lookup)->proxy = first_usable(uris);
  (*lookup)->done = true;
  g_strfreev(uris);
}

// Runs `context` until the lookup has answered or `deadline` or a stop came.
void run_until(GMainContext* context, const Lookup& lookup, std::chrono::steady_clock::time_point deadline,
               const std::stop_token& stop) {
  // Wakes the loop to look at the deadline and the stop.
  const Source tick(g_timeout_source_new(static_cast<guint>(kStopCheckInterval.count())));
  g_source_set_callback(tick.get(), [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick.get(), context);
  while (!lookup.done && !stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(context, TRUE);
  }
  g_source_destroy(tick.get());
}

}  // namespace

std::optional<std::string> system_proxy(const std::string& url, std::chrono::milliseconds bound,
                                        std::stop_token stop) {
  // Made (once per process) before the private context below is pushed: GNOME's resolver
  // hears of changed settings in the context it was made in, the one the program's main loop runs.
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  const Context context(g_main_context_new());
  const Cancellable cancellable(g_cancellable_new());
  const auto lookup = std::make_shared<Lookup>();
  g_main_context_push_thread_default(context.get());
  g_proxy_resolver_lookup_async(resolver, url.c_str(), cancellable.get(), on_looked_up,
                                new std::shared_ptr<Lookup>(lookup));
  run_until(context.get(), *lookup, std::chrono::steady_clock::now() + bound, stop);
  if (!lookup->done) {
    // A cancelled lookup answers soon; one that does not is left with its own state.
    g_cancellable_cancel(cancellable.get());
    run_until(context.get(), *lookup, std::chrono::steady_clock::now() + std::chrono::seconds(1), {});
  }
  g_main_context_pop_thread_default(context.get());
  if (!lookup->done) return std::nullopt;
  return lookup->proxy;
}

}  // namespace tsy::update
