// The application's exported menu and actions on the session bus (org.gtk.Menus and
// org.gtk.Actions), read and used as a desktop shell would; a stand-in file manager; an
// instance that leaves the bus without answering.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// A file manager on the session bus (org.freedesktop.FileManager1 at its usual path) that
// answers ShowItems and keeps the URIs it was asked to show. Serves on a thread of its own
// from construction, once it owns the name, to destruction.
class StandInFileManager {
 public:
  StandInFileManager();
  ~StandInFileManager();
  StandInFileManager(const StandInFileManager&) = delete;
  StandInFileManager& operator=(const StandInFileManager&) = delete;

  // The URIs of every ShowItems call so far, in order.
  std::vector<std::string> shown() const;

 private:
  struct Service;
  void stop();  // ends the service, joins its thread and frees it

  Service* service_;
  std::thread thread_;
};

// An instance of the application that is ending: it owns `name` on the session bus, answers
// nothing it is asked, and leaves the bus once `stay` has passed, so that a call it received
// ends with "Message recipient disconnected from message bus without replying".
class LeavingInstance {
 public:
  LeavingInstance(const std::string& name, std::chrono::milliseconds stay);
  ~LeavingInstance();
  LeavingInstance(const LeavingInstance&) = delete;
  LeavingInstance& operator=(const LeavingInstance&) = delete;

  bool owns_the_name() const;
  // How many calls it received, none of them answered.
  int calls() const;

 private:
  struct State;
  State* state_;
  std::thread thread_;
};

}  // namespace tsy::gui
