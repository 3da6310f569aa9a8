// The note the watcher of a failed first start leaves for the version it went back to, so
// that this version can tell the user and skip the failed one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tsy::bundle {

// The note's file in the root of the installed versions.
inline constexpr const char* kRollbackNoteFile = "rollback.json";

struct RollbackNote {
  std::string failed_version;
  std::string restored_version;
  std::string reason;  // e.g. "exited with status 3 before its window showed"
};

// "rollback.json" in the root, written atomically.
std::expected<void, std::string> write_rollback_note(const std::filesystem::path& root, const RollbackNote& note);
// Reads and removes the note; nullopt when there is none or it cannot be read.
std::optional<RollbackNote> take_rollback_note(const std::filesystem::path& root);

}  // namespace tsy::bundle
