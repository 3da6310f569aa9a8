// The update page's commands: the one place that reads the page's strings ("update_state",
// "update_check", "update_install", "update_cancel", "update_dismiss", "update_skip",
// "update_restart").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"
#include "update/update_ui.h"
#include "update/updater.h"

namespace tsy::update {

// The choice a page command stands for; nullopt for "update_state" and unknown commands.
std::optional<UpdateChoice> page_choice(std::string_view command);

// Answers a page command with JSON text: "update_state" with the state, a choice (given to
// Updater::choose) and any other command, or a call from a window other than the update
// window, with "null". Called on the thread that delivers page commands.
std::string handle_command(Updater& updater, const platform::CommandCall& call);

}  // namespace tsy::update
