// What a screen reader finds in a window: the accessible objects of another process, read
// with plain calls on the accessibility bus (AT-SPI over D-Bus). Nothing is cached and no
// events are handled, so every read is fresh and no call can re-enter another.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace tsy::e2e {

struct AccessibleNode {
  std::string role;  // e.g. "heading", "push button", "document web"
  std::string name;
  std::string description;
  std::string text;                         // the text it holds, when it has any
  int x = 0, y = 0, width = 0, height = 0;  // on the screen
};

// The accessibility bus of the session bus named by DBUS_SESSION_BUS_ADDRESS. Its launcher
// must be running there (the constructor waits for it).
class AccessibilityBus {
 public:
  AccessibilityBus();
  ~AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  // The nodes inside the window titled `title` of process `pid`, in tree order, the menu
  // bar left out; empty while there is no such window.
  std::vector<AccessibleNode> window_contents(pid_t pid, const std::string& title);
  // The entries of that window's menu bar (the top-level menus), in order; empty while
  // there is no such window or it has no menu bar.
  std::vector<AccessibleNode> menu_bar(pid_t pid, const std::string& title);

 private:
  GDBusConnection* bus_ = nullptr;
};

// The first node with this role (and this name, when given).
std::optional<AccessibleNode> find_node(const std::vector<AccessibleNode>& nodes, const std::string& role,
                                        const std::optional<std::string>& name = std::nullopt);
// The names of the nodes with this role, in order.
std::vector<std::string> names_of(const std::vector<AccessibleNode>& nodes, const std::string& role);
// Whether some node holds exactly this text.
bool shows_text(const std::vector<AccessibleNode>& nodes, const std::string& text);

}  // namespace tsy::e2e
