// The application menu: the shell's standard menu bar plus the program's "Help" submenu.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "platform/shell.h"

namespace tsy::app {

inline constexpr const char* kCheckForUpdatesId = "check-for-updates";

// Starts one update check (runs on a background task).
using UpdateCheck = std::function<void(const platform::App&, bool manual)>;

// Sets the menu as the application menu, then registers its handler. Main thread. Returns
// the first failure of the shell; then neither the menu nor the handler is installed.
std::expected<void, std::string> install_menu(const platform::App& app, UpdateCheck check);

// The menu event handler: "check-for-updates" logs one record and starts one manual check
// as a background task; every other id is ignored.
void handle_menu_event(const platform::App& app, const UpdateCheck& check, const std::string& id);

}  // namespace tsy::app
