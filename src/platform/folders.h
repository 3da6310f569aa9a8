// Per-user known folders (Local and Roaming AppData on Windows, XDG state and data on Linux).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tsy::platform {

// Reads an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
EnvLookup process_env();

// Local AppData: $XDG_STATE_HOME, else $HOME/.local/state. Relative values are ignored.
// Fails with "unknown path" when no usable home exists.
std::expected<std::filesystem::path, std::string> local_data_folder(const EnvLookup& env = process_env());
// Roaming AppData: $XDG_DATA_HOME, else $HOME/.local/share.
std::expected<std::filesystem::path, std::string> roaming_data_folder(const EnvLookup& env = process_env());

// The system's temporary folder: on Linux $TMPDIR, else /tmp; on Windows the first of %TMP%,
// %TEMP% and %USERPROFILE% that is set, else the Windows folder, made absolute, as
// GetTempPathW finds it but at any length (that call refuses one past 260 characters).
// Fails with the system's error text.
std::expected<std::filesystem::path, std::string> temp_folder();

// The directory holding the running executable.
std::expected<std::filesystem::path, std::string> executable_dir();
std::expected<std::filesystem::path, std::string> executable_path();

}  // namespace tsy::platform
