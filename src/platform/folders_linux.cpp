/*
 * Finds the per-user folders from the environment and the executable from /proc. The environment
 * is reached through the lookup passed in, so a caller can supply its own values instead of the
 * process's. Paths are only worked out here; no folder is created.
 */
#include "platform/folders.h"

#include <cstdlib>
#include <system_error>

#include "util/system_message.h"

namespace tsy::platform {
namespace {

// XDG: a base directory variable counts only when set to an absolute path.
std::expected<std::filesystem::path, std::string> xdg_folder(const EnvLookup& env, const char* variable,
                                                             const char* fallback_below_home) {
  // "/data/state" is taken as it is; "state" or an empty value falls through to HOME, which must
  // be absolute too.
  if (auto value = env(variable); value && !value->empty() && value->front() == '/') {
    return std::filesystem::path(*value);
  }
  if (auto home = env("HOME"); home && !home->empty() && home->front() == '/') {
    return std::filesystem::path(*home) / fallback_below_home;
  }
  return std::unexpected(std::string("unknown path"));
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    // The value is copied at once, since a later change to the environment may invalidate
    // getenv()'s pointer. A variable set to nothing comes back as an empty string, not as nullopt.
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
}

std::expected<std::filesystem::path, std::string> local_data_folder(const EnvLookup& env) {
  return xdg_folder(env, "XDG_STATE_HOME", ".local/state");
}

std::expected<std::filesystem::path, std::string> roaming_data_folder(const EnvLookup& env) {
  return xdg_folder(env, "XDG_DATA_HOME", ".local/share");
}

std::expected<std::filesystem::path, std::string> executable_path() {
  std::error_code error;
  // The kernel keeps this link pointing at the running program, so neither argv nor the current
  // folder matters.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return path;
}

std::expected<std::filesystem::path, std::string> temp_folder() {
  std::error_code error;
  auto folder = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected(os_error_text(error.value()));
  return folder;
}

std::expected<std::filesystem::path, std::string> executable_dir() {
  auto path = executable_path();
  if (!path) return path;
  return path->parent_path();
}

}  // namespace tsy::platform
