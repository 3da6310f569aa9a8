/*
 * Finds leftovers by name and age alone, so no record of earlier saves is needed.
 */
#include "platform/files.h"

#include <chrono>
#include <system_error>

namespace tsy::platform {

void remove_stale_temporaries(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path::string_type prefix = path.filename().native() + fs::path::string_type(1, '.');
  const auto stale_before = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  for (const auto& entry : fs::directory_iterator(path.parent_path().empty() ? "." : path.parent_path(), error)) {
    const fs::path::string_type name = entry.path().filename().native();
    // For "a/conf.json" the prefix is "conf.json.", 10 characters, so "conf.json.Ab12Cd" with 16
    // matches, while "conf.json.bak" and "conf.json" itself are passed over.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    if (entry.is_regular_file(error) && entry.last_write_time(error) < stale_before) fs::remove(entry.path(), error);
  }
}

}  // namespace tsy::platform
