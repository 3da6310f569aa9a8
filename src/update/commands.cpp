#include "app/event_log.h"
#include "update/install.h"
#include "update/update.h"
#include "update/update_window.h"
#include "update/updater.h"

namespace tsy::update {
namespace {

void dismiss_and_close(const platform::App& app, Updater& updater) {
  (void)updater.transition(app, events::Dismiss{});
  close_update_window(app);
}

}  // namespace

std::string handle_command(const platform::App& app, const platform::CommandCall& call) {
  // The shell delivers commands only from the update window showing our own page; a call
  // from anywhere else is answered as an unknown command.
  if (call.window != "update") return "null";
  const std::string& command = call.command;
  auto updater = app->state<Updater>();

  if (command == "update_state") return to_json(updater ? updater->snapshot() : UpdateState{});
  if (command == "update_check") {
    app->spawn([app] { check(app, true); });
  } else if (command == "update_install") {
    app->spawn([app] { install_update(app); });
  } else if (command == "update_dismiss") {
    if (updater) dismiss_and_close(app, *updater);
  } else if (command == "update_skip") {
    if (updater) {
      UpdateState state = updater->snapshot();
      if (auto* available = std::get_if<states::Available>(&state)) {
        log_event("update", "skip", available->version);
        updater->record_skip(available->version);
      }
      dismiss_and_close(app, *updater);
    }
  } else if (command == "update_restart") {
    restart_app(app);
  }
  return "null";
}

}  // namespace tsy::update
