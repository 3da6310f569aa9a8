#include "session_bus.h"

#include <gio/gio.h>

#include <cstdlib>
#include <map>
#include <stdexcept>

namespace tsy::gui {

struct SessionBus::Connection {
  GDBusConnection* bus;
};

namespace {

GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
               const char* method, GVariant* parameters) {
  return g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, parameters, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
}

using MenuKey = std::pair<guint32, guint32>;
using MenuItems = std::vector<GVariant*>;  // a{sv} dictionaries, owned by the reply

struct Menus {
  GDBusConnection* bus;
  std::string name, path;
  std::map<MenuKey, MenuItems> menus;
  std::vector<GVariant*> replies;
  std::vector<guint32> groups;

  ~Menus() {
    for (auto* reply : replies) g_variant_unref(reply);
  }

  // org.gtk.Menus.Start returns every menu of the subscribed groups.
  void load_group(guint32 group) {
    for (guint32 loaded : groups) {
      if (loaded == group) return;
    }
    groups.push_back(group);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("au"));
    g_variant_builder_add(&builder, "u", group);
    GVariant* reply = call(bus, name, path, "org.gtk.Menus", "Start", g_variant_new("(au)", &builder));
    if (!reply) return;
    replies.push_back(reply);
    GVariantIter* iter;
    g_variant_get(reply, "(a(uuaa{sv}))", &iter);
    guint32 g, m;
    GVariantIter* items;
    while (g_variant_iter_next(iter, "(uuaa{sv})", &g, &m, &items)) {
      MenuItems& list = menus[{g, m}];
      GVariant* item;
      while ((item = g_variant_iter_next_value(items))) {
        list.push_back(item);
        replies.push_back(item);
      }
      g_variant_iter_free(items);
    }
    g_variant_iter_free(iter);
  }

  std::vector<MenuEntry> entries(MenuKey key) {
    load_group(key.first);
    std::vector<MenuEntry> result;
    for (GVariant* item : menus[key]) {
      GVariantDict dict;
      g_variant_dict_init(&dict, item);
      guint32 g, m;
      if (g_variant_dict_lookup(&dict, ":section", "(uu)", &g, &m)) {
        for (auto& entry : entries({g, m})) result.push_back(std::move(entry));
        g_variant_dict_clear(&dict);
        continue;
      }
      MenuEntry entry;
      const char* text = nullptr;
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
  if (!connection_->bus) {
    delete connection_;
    throw std::runtime_error("no session bus");
  }
}

SessionBus::~SessionBus() {
  g_object_unref(connection_->bus);
  delete connection_;
}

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
    if (name[0] != ':') continue;
    GVariant* owner = call(connection_->bus, daemon, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", name));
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
  Menus menus{connection_->bus, name, object_path, {}, {}, {}};
  return menus.entries({0, 0});
}

bool SessionBus::activate(const std::string& name, const std::string& object_path, const std::string& action) {
  GVariant* reply = call(connection_->bus, name, object_path, "org.gtk.Actions", "Activate",
                         g_variant_new("(s@av@a{sv})", action.c_str(), g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                                       g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace tsy::gui
