#include "app/menu.h"

#include "app/event_log.h"

namespace tsy::app {

std::expected<void, std::string> install_menu(const platform::App& app, UpdateCheck check) {
  platform::Submenu help{
      .text = "Help",
      .enabled = true,
      .items = {{.id = kCheckForUpdatesId, .text = "Check for Updates\u2026", .enabled = true, .accelerator = ""}},
  };
  if (auto installed = app->set_app_menu(help); !installed) return installed;
  // The shell keeps the handler: a weak handle avoids a reference cycle.
  std::weak_ptr<platform::Shell> weak = app;
  app->set_menu_handler([weak, check = std::move(check)](const std::string& id) {
    if (auto app = weak.lock()) handle_menu_event(app, check, id);
  });
  return {};
}

void handle_menu_event(const platform::App& app, const UpdateCheck& check, const std::string& id) {
  if (id != kCheckForUpdatesId) return;
  log_event("menu", "check-for-updates", "requested");
  app->spawn([app, check] {
    if (check) check(app, true);
  });
}

}  // namespace tsy::app
