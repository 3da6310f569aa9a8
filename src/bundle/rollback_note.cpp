/*
 * Keeps a rollback note as one JSON object in a file, written by replacing the file and consumed
 * by reading it. Taking the note deletes the file before its content is judged, so a damaged note
 * is not met again at the next call.
 */
#include "bundle/rollback_note.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "platform/files.h"

namespace tsy::bundle {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

}  // namespace

std::expected<void, std::string> write_rollback_note(const fs::path& root, const RollbackNote& note) {
  const json value = {{"failed_version", note.failed_version},
                      {"restored_version", note.restored_version},
                      {"reason", note.reason}};
  return platform::replace_file(root / kRollbackNoteFile, value.dump() + "\n");
}

std::optional<RollbackNote> take_rollback_note(const fs::path& root) {
  const fs::path path = root / kRollbackNoteFile;
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  std::error_code ignored;
  // A failed removal is ignored: the note is still returned, and the next call would find it
  // again.
  fs::remove(path, ignored);
  // With exceptions turned off, malformed text yields a discarded value, which is_object then
  // rejects.
  const json value = json::parse(text.str(), nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto field = [&](const char* name) {
    const auto it = value.find(name);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  RollbackNote note{field("failed_version"), field("restored_version"), field("reason")};
  // Missing or non-string fields read as empty; only failed_version is required.
  if (note.failed_version.empty()) return std::nullopt;
  return note;
}

}  // namespace tsy::bundle
