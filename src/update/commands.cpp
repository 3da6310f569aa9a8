#include "update/commands.h"

#include <array>
#include <utility>

#include "update/update_window.h"

namespace tsy::update {

std::optional<UpdateChoice> page_choice(std::string_view command) {
  static constexpr std::array<std::pair<std::string_view, UpdateChoice>, 6> kChoices{{
      {"update_check", UpdateChoice::Check},
      {"update_install", UpdateChoice::Install},
      {"update_cancel", UpdateChoice::Cancel},
      {"update_dismiss", UpdateChoice::Later},
      {"update_skip", UpdateChoice::Skip},
      {"update_restart", UpdateChoice::Restart},
  }};
  for (const auto& [name, choice] : kChoices) {
    if (name == command) return choice;
  }
  return std::nullopt;
}

std::string handle_command(Updater& updater, const platform::CommandCall& call) {
  // The shell delivers commands only from bridge windows showing our own page; a call from
  // any other window is answered as an unknown command.
  if (call.window != kUpdateWindow) return "null";
  if (call.command == "update_state") return to_json(updater.snapshot());
  if (auto choice = page_choice(call.command)) updater.choose(*choice);
  return "null";
}

}  // namespace tsy::update
