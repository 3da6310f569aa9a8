#include "update/install.h"
#include "update/update.h"
#include "update/update_window.h"

namespace tsy::update {
namespace {

// Refused while downloading: only a cancel stops a download, and closing the window would.
void dismiss_and_close(Updater& updater) {
  if (updater.transition(events::Dismiss{})) updater.close_window();
}

}  // namespace

std::string handle_command(Updater& updater, const platform::CommandCall& call) {
  // The shell delivers commands only from bridge windows showing our own page; a call from
  // any other window is answered as an unknown command.
  if (call.window != kUpdateWindow) return "null";
  const std::string& command = call.command;

  if (command == "update_state") return to_json(updater.snapshot());
  if (command == "update_check") {
    updater.shell().spawn([&updater] { check(updater, true); });
  } else if (command == "update_install") {
    updater.shell().spawn([&updater] { install_update(updater); });
  } else if (command == "update_cancel") {
    // The install task records the cancel and closes the window once the client has stopped.
    if (auto cancelled = updater.cancel_download(); !cancelled) {
      updater.log().record("update", "cancel", "rejected: " + cancelled.error());
    }
  } else if (command == "update_dismiss") {
    dismiss_and_close(updater);
  } else if (command == "update_skip") {
    UpdateState state = updater.snapshot();
    if (auto* available = std::get_if<states::Available>(&state)) {
      updater.log().record("update", "skip", available->version);
      updater.record_skip(available->version);
    }
    dismiss_and_close(updater);
  } else if (command == "update_restart") {
    restart_app(updater);
  }
  return "null";
}

}  // namespace tsy::update
