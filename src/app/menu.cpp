/*
 * Adds the update item to the application menu and turns a click on it into a background check.
 * The registered handler passes each menu id to handle_menu_event, which acts on one id.
 */
#include "app/menu.h"

namespace tsy::app {

std::expected<void, std::string> install_menu(platform::Shell& shell, EventLog& log, std::function<void()> check) {
  platform::Submenu help{
      .text = "Help",
      .enabled = true,
      .items = {{.id = kCheckForUpdatesId, .text = "Check for Updates\u2026", .enabled = true, .accelerator = ""}},
      // The shell's own "Help" comes first and holds About.
      .description = "Software updates",
  };
  if (auto installed = shell.set_app_menu(help); !installed) return installed;
  // shell and log are held by reference and must outlive the handler; check is moved in because
  // the parameter ends with this call.
  shell.set_menu_handler([&shell, &log, check = std::move(check)](const std::string& id) {
    handle_menu_event(shell, log, check, id);
  });
  return {};
}

void handle_menu_event(platform::Shell& shell, EventLog& log, const std::function<void()>& check,
                       const std::string& id) {
  if (id != kCheckForUpdatesId) return;
  log.record("menu", "check-for-updates", "requested");
  if (check) shell.spawn(check);
}

}  // namespace tsy::app
