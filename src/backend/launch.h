// Starting the backend runtime and stopping it again.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/shell.h"

namespace tsy::backend {

// Registers the Backend record, seeds the profile, starts "tsy-runtime" from the directory
// of the running executable and the tasks that watch it. Call once, on the main thread,
// while the main window shows the loading page. Failures are logged and shown there.
void launch_backend(const platform::App& app);

// The same with the runtime taken from `runtime_dir` (tests point it at a stand-in);
// an error means the directory could not be found.
void launch_backend(const platform::App& app, const std::expected<std::filesystem::path, std::string>& runtime_dir);

// Runs the registered Backend's shutdown: kills the runtime at once. Nothing when no
// Backend was registered. Any thread; may repeat (later calls log "no child").
void shutdown_backend(const platform::App& app);

}  // namespace tsy::backend
