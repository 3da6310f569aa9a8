/*
 * Gives GUI tests their own access to the session bus through GDBus: it reads a process's menus,
 * activates its actions and plays two other peers. Client calls are synchronous and go through one
 * helper, whose null reply becomes an empty result or false. Each class opens a private connection
 * from DBUS_SESSION_BUS_ADDRESS, so one can leave the bus while the others stay. The file manager
 * serves a main loop on its own thread and shares its state with the test under a mutex. The
 * leaving instance needs no loop: a message filter swallows calls and a timed thread closes the
 * connection.
 */
#include "session_bus.h"

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <stdexcept>

namespace tsy::gui {

struct SessionBus::Connection {
  GDBusConnection* bus;
};

namespace {

// Blocks for at most 10 seconds. Error details are dropped, so null stands for every kind of
// failure. A floating `parameters` is consumed by the call, and a non-null reply belongs to the
// caller, who must unref it.
GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
               const char* method, GVariant* parameters) {
  return g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, parameters, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
}

using MenuKey = std::pair<guint32, guint32>;
using MenuItems = std::vector<GVariant*>;  // a{sv} dictionaries, owned by the reply

// `menus` holds plain pointers while `replies` holds the references that keep them alive, so an
// item may be used only as long as this object exists.
struct Menus {
  GDBusConnection* bus;
  std::string name, path;
  std::map<MenuKey, MenuItems> menus;
  std::vector<GVariant*> replies;
  // Groups already asked for, whether or not the request succeeded.
  std::vector<guint32> groups;

  ~Menus() {
    for (auto* reply : replies) g_variant_unref(reply);
  }

  // org.gtk.Menus.Start returns every menu of the subscribed groups.
  void load_group(guint32 group) {
    // A group is requested once. Loading it again would append its items to the same lists and
    // double every entry.
    for (guint32 loaded : groups) {
      if (loaded == group) return;
    }
    groups.push_back(group);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("au"));
    g_variant_builder_add(&builder, "u", group);
    // g_variant_new takes over the builder's contents, so the builder needs no clearing on either
    // path below.
    GVariant* reply = call(bus, name, path, "org.gtk.Menus", "Start", g_variant_new("(au)", &builder));
    // The group stays recorded as loaded, so a failure is not retried and its menus read as empty.
    if (!reply) return;
    replies.push_back(reply);
    GVariantIter* iter;
    g_variant_get(reply, "(a(uuaa{sv}))", &iter);
    guint32 g, m;
    GVariantIter* items;
    // Every round allocates a new `items` iterator, which is why it is freed inside the loop.
    while (g_variant_iter_next(iter, "(uuaa{sv})", &g, &m, &items)) {
      MenuItems& list = menus[{g, m}];
      GVariant* item;
      // next_value returns a reference of its own for each item. It is stored in `replies` so that
      // the destructor releases it together with the replies.
      while ((item = g_variant_iter_next_value(items))) {
        list.push_back(item);
        replies.push_back(item);
      }
      g_variant_iter_free(items);
    }
    g_variant_iter_free(iter);
  }

  // Flattens one menu, recursing into sections and submenus and loading each group when it is
  // first met. An unknown key gives an empty list.
  std::vector<MenuEntry> entries(MenuKey key) {
    load_group(key.first);
    std::vector<MenuEntry> result;
    // The recursion can load further groups during this loop. That adds keys to `menus`, and
    // std::map keeps references to existing elements valid when it grows.
    for (GVariant* item : menus[key]) {
      GVariantDict dict;
      g_variant_dict_init(&dict, item);
      guint32 g, m;
      // A section's entries take the place of the item that links to it: a section holding A and B
      // followed by item C gives A, B, C.
      if (g_variant_dict_lookup(&dict, ":section", "(uu)", &g, &m)) {
        for (auto& entry : entries({g, m})) result.push_back(std::move(entry));
        g_variant_dict_clear(&dict);
        continue;
      }
      MenuEntry entry;
      const char* text = nullptr;
      // "&s" borrows the text from the item, so it is copied into the entry before the dictionary
      // is cleared. A missing key leaves the field empty.
      if (g_variant_dict_lookup(&dict, "label", "&s", &text)) entry.label = text;
      if (g_variant_dict_lookup(&dict, "action", "&s", &text)) entry.action = text;
      if (g_variant_dict_lookup(&dict, ":submenu", "(uu)", &g, &m)) entry.submenu = entries({g, m});
      g_variant_dict_clear(&dict);
      result.push_back(std::move(entry));
    }
    return result;
  }
};

}  // namespace

SessionBus::SessionBus() : connection_(new Connection{nullptr}) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address) {
    connection_->bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  // A destructor does not run for an object whose constructor throws, so the holder is freed by
  // hand.
  if (!connection_->bus) {
    delete connection_;
    throw std::runtime_error("no session bus");
  }
}

SessionBus::~SessionBus() {
  g_object_unref(connection_->bus);
  delete connection_;
}

// Asks the bus for all names, then for the process behind each unique one, and stops at the first
// match.
std::optional<std::string> SessionBus::name_of(pid_t pid) {
  const std::string daemon = "org.freedesktop.DBus";
  GVariant* names = call(connection_->bus, daemon, "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                         nullptr);
  if (!names) return std::nullopt;
  std::optional<std::string> found;
  GVariantIter* iter;
  g_variant_get(names, "(as)", &iter);
  const char* name;
  while (!found && g_variant_iter_next(iter, "&s", &name)) {
    // Unique names start with a colon. Well-known names are skipped, so the result is always a
    // unique name.
    if (name[0] != ':') continue;
    GVariant* owner = call(connection_->bus, daemon, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", name));
    // A peer can leave between the listing and this query; it is passed over.
    if (!owner) continue;
    guint32 owner_pid = 0;
    g_variant_get(owner, "(u)", &owner_pid);
    g_variant_unref(owner);
    if (static_cast<pid_t>(owner_pid) == pid) found = name;
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

std::vector<MenuEntry> SessionBus::menu_bar(const std::string& name, const std::string& object_path) {
  // A new cache for each call, so a later read sees menu changes. Menu 0 of group 0 is the root.
  Menus menus{connection_->bus, name, object_path, {}, {}, {}};
  return menus.entries({0, 0});
}

bool SessionBus::activate(const std::string& name, const std::string& object_path, const std::string& action) {
  // Both arrays are empty: the action gets no parameter and no platform data.
  GVariant* reply = call(connection_->bus, name, object_path, "org.gtk.Actions", "Activate",
                         g_variant_new("(s@av@a{sv})", action.c_str(), g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                                       g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// The mutex guards `owned`, `lost` and `shown`, which the serving thread writes and the test's
// thread reads.
struct StandInFileManager::Service {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool owned = false, lost = false;
  std::vector<std::string> shown;

  ~Service() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Service*>(data);
    if (std::string(method) != "ShowItems") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    GVariantIter* uris = nullptr;
    const char* startup_id = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup_id);
    {
      // The URIs are stored before the reply is sent, so a caller that has its answer finds them
      // in shown().
      std::lock_guard lock(self->mutex);
      const char* uri = nullptr;
      while (g_variant_iter_next(uris, "&s", &uri)) self->shown.push_back(uri);
    }
    g_variant_iter_free(uris);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Changing the flag under the mutex keeps a waiter from missing it between its check and its
  // sleep.
  void set(bool Service::*flag) {
    {
      std::lock_guard lock(mutex);
      this->*flag = true;
    }
    changed.notify_all();
  }

  // Serves until the loop is quit; owns the name first.
  void serve() {
    // Must precede the registrations below: GDBus delivers their callbacks to the context that is
    // the thread's default at that moment.
    g_main_context_push_thread_default(context);
    static const char kIntrospection[] =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/>"
        "</method></interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, nullptr)
                : nullptr;
    static const GDBusInterfaceVTable kVTable{on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so whoever sees the name finds the
    // object behind it.
    guint object = bus ? g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                           node->interfaces[0], &kVTable, this, nullptr, nullptr)
                       : 0;
    guint name = object ? g_bus_own_name_on_connection(
                              bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                              [](GDBusConnection*, const char*, gpointer data) {
                                static_cast<Service*>(data)->set(&Service::owned);
                              },
                              [](GDBusConnection*, const char*, gpointer data) {
                                static_cast<Service*>(data)->set(&Service::lost);
                              },
                              this, nullptr)
                        : 0;
    // Without a name the loop is not entered, and `lost` wakes the constructor at once instead of
    // after its timeout.
    if (name) {
      g_main_loop_run(loop);
    } else {
      set(&Service::lost);
    }
    if (name) g_bus_unown_name(name);
    if (object) g_dbus_connection_unregister_object(bus, object);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
  }
};

StandInFileManager::StandInFileManager() : service_(new Service) {
  thread_ = std::thread([this] { service_->serve(); });
  bool owned = false;
  {
    std::unique_lock lock(service_->mutex);
    // Ends on either flag or after 30 seconds; a timeout leaves `owned` false and counts as
    // failure.
    service_->changed.wait_for(lock, std::chrono::seconds(30), [this] { return service_->owned || service_->lost; });
    owned = service_->owned && !service_->lost;
  }
  if (!owned) {
    // The thread must be joined before throwing, since destroying a joinable std::thread
    // terminates the program. The lock is already released, because the serving thread may need it
    // to finish.
    stop();
    throw std::runtime_error("the stand-in file manager could not own its name");
  }
}

StandInFileManager::~StandInFileManager() { stop(); }

void StandInFileManager::stop() {
  // Quit from inside the loop: a quit before it runs would be forgotten.
  g_main_context_invoke(
      service_->context,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      service_->loop);
  // serve() uses the service until it returns, so the join comes before the delete.
  thread_.join();
  delete service_;
}

std::vector<std::string> StandInFileManager::shown() const {
  std::lock_guard lock(service_->mutex);
  return service_->shown;
}

struct LeavingInstance::State {
  GDBusConnection* bus = nullptr;
  bool owned = false;
  // Atomic because the filter counts on GDBus's worker thread while the test reads.
  std::atomic<int> calls = 0;
};

LeavingInstance::LeavingInstance(const std::string& name, std::chrono::milliseconds stay) : state_(new State) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  state_->bus = address ? g_dbus_connection_new_for_address_sync(
                              address,
                              static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                              nullptr, nullptr, nullptr)
                        : nullptr;
  // Without a bus no thread starts and the name counts as not owned.
  if (!state_->bus) return;
  // Calls are dropped before GDBus could answer them.
  g_dbus_connection_add_filter(
      state_->bus,
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
        // Replies must pass, or the answer to RequestName below would be lost too.
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        ++static_cast<State*>(data)->calls;
        // The filter owns the message; returning null means it was consumed, so the reference is
        // dropped here.
        g_object_unref(message);
        return nullptr;
      },
      state_, nullptr);
  // With this flag a taken name is refused at once instead of queuing this connection for it.
  constexpr guint32 kDoNotQueue = 4, kPrimaryOwner = 1;
  GVariant* reply = call(state_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue));
  if (reply) {
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    state_->owned = result == kPrimaryOwner;
    g_variant_unref(reply);
  }
  // `stay` counts from the end of the name request, and the connection closes then even if the
  // name was refused.
  thread_ = std::thread([bus = state_->bus, stay] {
    std::this_thread::sleep_for(stay);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
  });
}

LeavingInstance::~LeavingInstance() {
  // Waits out what is left of `stay`; the thread uses the connection, so it must end before the
  // unref.
  if (thread_.joinable()) thread_.join();
  if (state_->bus) g_object_unref(state_->bus);
  delete state_;
}

bool LeavingInstance::owns_the_name() const { return state_->owned; }
int LeavingInstance::calls() const { return state_->calls; }

}  // namespace tsy::gui
