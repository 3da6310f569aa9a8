/*
 * Judges an archive entry name purely as text, without touching the file system.
 */
#include "util/archive_paths.h"

#include <algorithm>

namespace tsy {

bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (drive) return false;
  while (!name.empty()) {
    const size_t end = std::min(name.find('/'), name.size());
    if (name.substr(0, end) == "..") return false;
    // The min keeps the last component, which has no slash after it, from removing more than is
    // left.
    name.remove_prefix(std::min(end + 1, name.size()));
  }
  return true;
}

}  // namespace tsy
