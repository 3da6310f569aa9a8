// The application's exported menu and actions on the session bus (org.gtk.Menus and
// org.gtk.Actions), read and used as a desktop shell would.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tsy::gui {

struct MenuEntry {
  std::string label;
  std::string action;                // empty for submenus
  std::vector<MenuEntry> submenu;    // items of a submenu, sections flattened
};

class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // The unique bus name of the connection owned by process `pid`.
  std::optional<std::string> name_of(pid_t pid);
  // The menu bar exported at `object_path` by `name`; empty when none is exported.
  std::vector<MenuEntry> menu_bar(const std::string& name, const std::string& object_path);
  // Activates an action of the application's action group; false when the call failed.
  bool activate(const std::string& name, const std::string& object_path, const std::string& action);

 private:
  struct Connection;
  Connection* connection_;
};

}  // namespace tsy::gui
