/*
 * Reads another process's widgets over the accessibility bus by walking its object tree with
 * blocking D-Bus calls. The constructor asks the session bus for the accessibility bus address and
 * opens a private connection, which every later read uses. A lookup goes from process id to bus
 * names, from each name's root object to its windows, and then down child by child, with describe
 * turning each object into a plain node. A failed call comes back as null and ends as an empty
 * string, an empty list or a default field, so objects that vanish during a walk shorten the
 * result instead of stopping it.
 */
#include "accessibility.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "gui_support.h"

namespace tsy::e2e {
namespace {

// Limits a single call, not a whole walk, which makes several calls for each object.
constexpr int kCallTimeoutMs = 10'000;
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";

// Drops one reference; unique_ptr skips the deleter for null, so a failed call needs no special
// handling.
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// An accessible object: the bus name of the process that serves it and its path there.
struct Ref {
  std::string name;
  std::string path;
};

// One method call; null when it failed (the object may be gone by now).
Variant call(GDBusConnection* bus, const Ref& object, const char* interface, const char* method,
             GVariant* parameters, const char* reply_type) {
  GError* error = nullptr;
  // GDBus takes over the floating `parameters`, so callers never unref them. A reply whose type
  // differs from `reply_type` counts as an error too, which lets callers unpack any non-null reply
  // without checking its format.
  GVariant* reply = g_dbus_connection_call_sync(bus, object.name.c_str(), object.path.c_str(), interface,
                                                method, parameters, G_VARIANT_TYPE(reply_type),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (error) g_error_free(error);
  return Variant(reply);
}

std::string string_reply(const Variant& reply) {
  if (!reply) return {};
  const gchar* text = nullptr;
  // "&s" borrows the text from the reply; returning a std::string copies it while the reply is
  // still alive.
  g_variant_get(reply.get(), "(&s)", &text);
  return text;
}

// A property of the Accessible interface; null when it could not be read.
Variant property(GDBusConnection* bus, const Ref& object, const char* name) {
  Variant reply = call(bus, object, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.a11y.atspi.Accessible", name), "(v)");
  if (!reply) return nullptr;
  // The reply is a tuple holding a variant that holds the value, so two layers come off. Each
  // getter returns a new reference, so the outer layers can be released here.
  Variant boxed(g_variant_get_child_value(reply.get(), 0));
  return Variant(g_variant_get_variant(boxed.get()));
}

// Gives an empty string when the property can't be read or isn't a string, so callers can't tell
// that from a property that is really empty.
std::string string_property(GDBusConnection* bus, const Ref& object, const char* name) {
  Variant value = property(bus, object, name);
  return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)
             ? g_variant_get_string(value.get(), nullptr)
             : "";
}

std::string name_of(GDBusConnection* bus, const Ref& object) { return string_property(bus, object, "Name"); }

// Child by child: GetChildren leaves out the content that another process embeds (the web
// view's page), GetChildAtIndex does not.
std::vector<Ref> children_of(GDBusConnection* bus, const Ref& object) {
  std::vector<Ref> children;
  Variant count = property(bus, object, "ChildCount");
  if (!count || !g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) return children;
  // The count is read once, before the loop. If children disappear meanwhile, their calls fail and
  // are skipped, so a position in the result need not equal the child's index.
  for (gint32 i = 0; i < g_variant_get_int32(count.get()); ++i) {
    Variant reply =
        call(bus, object, "org.a11y.atspi.Accessible", "GetChildAtIndex", g_variant_new("(i)", i), "((so))");
    if (!reply) continue;
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    g_variant_get(reply.get(), "((&s&o))", &name, &path);
    // The null path stands for "no object" and is dropped. Ref copies both strings, which point
    // into a reply freed at the end of this pass.
    if (std::string_view(path) != kNullPath) children.push_back({name, path});
  }
  return children;
}

std::vector<std::string> interfaces_of(GDBusConnection* bus, const Ref& object) {
  std::vector<std::string> interfaces;
  Variant reply = call(bus, object, "org.a11y.atspi.Accessible", "GetInterfaces", nullptr, "(as)");
  if (!reply) return interfaces;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(as)", &iter);
  const gchar* interface = nullptr;
  while (g_variant_iter_next(iter, "&s", &interface)) interfaces.emplace_back(interface);
  g_variant_iter_free(iter);
  return interfaces;
}

// Fills the node piece by piece over separate calls; whatever can't be read keeps its default, so
// a node may be only partly filled.
AccessibleNode describe(GDBusConnection* bus, const Ref& object) {
  AccessibleNode node;
  // The role as a number; not every process answers GetRoleName (the web page does not).
  if (Variant role = call(bus, object, "org.a11y.atspi.Accessible", "GetRole", nullptr, "(u)")) {
    guint32 number = 0;
    g_variant_get(role.get(), "(u)", &number);
    // The returned name is allocated for the caller, hence the g_free deleter.
    std::unique_ptr<gchar, decltype(&g_free)> name(atspi_role_get_name(static_cast<AtspiRole>(number)),
                                                   &g_free);
    if (name) node.role = name.get();
  }
  node.name = name_of(bus, object);
  node.description = string_property(bus, object, "Description");
  const auto interfaces = interfaces_of(bus, object);
  // Text and extents are asked for only when the object lists the interface. If the interface list
  // could not be read, both are skipped.
  const auto has = [&](const char* interface) {
    return std::ranges::find(interfaces, interface) != interfaces.end();
  };
  if (has("org.a11y.atspi.Text")) {
    // An end offset of -1 stands for the end of the text.
    node.text = string_reply(
        call(bus, object, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1), "(s)"));
  }
  if (has("org.a11y.atspi.Component")) {
    // Coordinate type 0: the screen.
    if (Variant reply = call(bus, object, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", 0u),
                             "((iiii))")) {
      g_variant_get(reply.get(), "((iiii))", &node.x, &node.y, &node.width, &node.height);
    }
  }
  return node;
}

// Appends parents before their children and leaves out `object` itself: a window with a panel that
// holds a button gives panel, then button.
void collect(GDBusConnection* bus, const Ref& object, std::vector<AccessibleNode>& into) {
  for (const auto& child : children_of(bus, object)) {
    AccessibleNode node = describe(bus, child);
    // Skipping before the recursion leaves out the menus below the bar as well as the bar.
    if (node.role == "menu bar") continue;
    into.push_back(node);
    collect(bus, child, into);
  }
}

// The first object with this role below `object`, depth first.
std::optional<Ref> find_below(GDBusConnection* bus, const Ref& object, const std::string& role) {
  for (const auto& child : children_of(bus, object)) {
    // Tests the child before its descendants, and a whole branch before the next sibling.
    if (describe(bus, child).role == role) return child;
    if (auto found = find_below(bus, child, role)) return found;
  }
  return std::nullopt;
}

// The bus names on `bus` that belong to process `pid`.
std::vector<std::string> names_of_process(GDBusConnection* bus, pid_t pid) {
  std::vector<std::string> found;
  const Ref daemon{"org.freedesktop.DBus", "/org/freedesktop/DBus"};
  Variant names = call(bus, daemon, "org.freedesktop.DBus", "ListNames", nullptr, "(as)");
  if (!names) return found;
  GVariantIter* iter = nullptr;
  g_variant_get(names.get(), "(as)", &iter);
  const gchar* name = nullptr;
  while (g_variant_iter_next(iter, "&s", &name)) {
    // Only unique names, which start with a colon, are kept. A connection may own well-known names
    // as well and would otherwise be listed more than once.
    if (name[0] != ':') continue;
    Variant owner = call(bus, daemon, "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                         g_variant_new("(s)", name), "(u)");
    guint32 owner_pid = 0;
    if (owner) g_variant_get(owner.get(), "(u)", &owner_pid);
    // A connection that closed after ListNames gives no owner and is passed over.
    if (owner && static_cast<pid_t>(owner_pid) == pid) found.emplace_back(name);
  }
  g_variant_iter_free(iter);
  return found;
}

}  // namespace

AccessibilityBus::AccessibilityBus() {
  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!session) {
    g_error_free(error);
    throw std::runtime_error("no session bus");
  }
  // The shared connection would end this process when the test's bus goes away first.
  g_dbus_connection_set_exit_on_close(session, FALSE);
  std::string address;
  // GetAddress can fail until the launcher answers, so it is retried until an address arrives or
  // the wait runs out.
  gui::eventually([&] {
    address = string_reply(
        call(session, {"org.a11y.Bus", "/org/a11y/bus"}, "org.a11y.Bus", "GetAddress", nullptr, "(s)"));
    return !address.empty();
  });
  g_object_unref(session);
  if (address.empty()) throw std::runtime_error("the accessibility bus did not start");
  // The message bus flag makes GDBus send the initial Hello, which a bus requires before it
  // accepts other calls.
  bus_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus_) {
    // Copied first, because g_error_free releases the message.
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot connect to the accessibility bus: " + message);
  }
}

AccessibilityBus::~AccessibilityBus() {
  // The connection was opened for this object alone, so closing it affects no other user.
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
}

std::vector<AccessibleNode> AccessibilityBus::window_contents(pid_t pid, const std::string& title) {
  std::vector<AccessibleNode> contents;
  for (const auto& name : names_of_process(bus_, pid)) {
    for (const auto& window : children_of(bus_, {name, kRootPath})) {
      // Titles must match exactly, and the first matching window ends the search even if it has no
      // contents.
      if (name_of(bus_, window) == title) {
        collect(bus_, window, contents);
        return contents;
      }
    }
  }
  return contents;
}

std::vector<AccessibleNode> AccessibilityBus::menu_bar(pid_t pid, const std::string& title) {
  std::vector<AccessibleNode> entries;
  for (const auto& name : names_of_process(bus_, pid)) {
    for (const auto& window : children_of(bus_, {name, kRootPath})) {
      if (name_of(bus_, window) != title) continue;
      if (auto bar = find_below(bus_, window, "menu bar")) {
        for (const auto& entry : children_of(bus_, *bar)) entries.push_back(describe(bus_, entry));
      }
      // Returns for the first window with the title, with or without a menu bar; later windows of
      // the same title aren't tried.
      return entries;
    }
  }
  return entries;
}

std::optional<AccessibleNode> find_node(const std::vector<AccessibleNode>& nodes, const std::string& role,
                                        const std::optional<std::string>& name) {
  for (const auto& node : nodes) {
    // Without a name any node of the role matches, whereas an empty name matches only unnamed
    // nodes.
    if (node.role == role && (!name || node.name == *name)) return node;
  }
  return std::nullopt;
}

std::vector<std::string> names_of(const std::vector<AccessibleNode>& nodes, const std::string& role) {
  std::vector<std::string> names;
  for (const auto& node : nodes) {
    // Duplicates and empty names are kept, so the size equals the number of nodes with the role.
    if (node.role == role) names.push_back(node.name);
  }
  return names;
}

bool shows_text(const std::vector<AccessibleNode>& nodes, const std::string& text) {
  // Compares the whole text: "Save" does not match a node holding "Save as".
  return std::ranges::any_of(nodes, [&](const AccessibleNode& node) { return node.text == text; });
}

}  // namespace tsy::e2e
