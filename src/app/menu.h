// The application menu: the shell's standard menu bar plus the program's "Help" submenu.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "app/event_log.h"
#include "platform/shell.h"

namespace tsy::app {

inline constexpr const char* kCheckForUpdatesId = "check-for-updates";

// Sets the menu as the application menu, then registers its handler. Main thread. Returns
// the first failure of the shell; then neither the menu nor the handler is installed.
// `check` runs one manual update check; the handler starts it as a background task.
std::expected<void, std::string> install_menu(platform::Shell& shell, EventLog& log, std::function<void()> check);

// The menu event handler: "check-for-updates" logs one record and starts one manual check
// as a background task; every other id is ignored.
void handle_menu_event(platform::Shell& shell, EventLog& log, const std::function<void()>& check,
                       const std::string& id);

}  // namespace tsy::app
