// The update preferences file "update.json": when the feed was last checked without error and
// which version the user skipped. Loaded and saved whole by each operation; no cache.
// Callable from any thread; serialising load-modify-save sequences is the Updater's job.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/event_log.h"
#include "platform/files.h"

namespace tsy::update {

struct Prefs {
  std::optional<std::uint64_t> last_check_at;  // ms since 1970-01-01T00:00:00Z
  std::optional<std::string> skipped_version;

  friend bool operator==(const Prefs&, const Prefs&) = default;
};

// Files above this size are damaged by definition (the writer produces well under 100 bytes);
// the bound keeps a hostile file from being read into memory.
inline constexpr std::size_t kMaxPrefsBytes = 1 << 20;

// The file format: {"last_check_at":N|null,"skipped_version":"v"|null}, compact, no newline.
std::string format_prefs(const Prefs& prefs);

// Reads the preferences text: an object with the two keys in any order (unknown keys ignored,
// a missing key or null meaning absent) or the two values as a two-element array. A key given
// twice, a wrong type, trailing data and every syntax error fail with a message naming the
// line and column, e.g. "parse error at line 1, column 36: key \"last_check_at\" given twice".
std::expected<Prefs, std::string> parse_prefs(std::string_view text);

struct PrefsReadError {
  enum class Kind { Missing, Unreadable, Corrupt } kind;
  std::string text;  // empty for Missing
};

// Reads and parses the file without writing any record.
std::expected<Prefs, PrefsReadError> read_prefs(const std::filesystem::path& path);

// Never fails: the defaults when the file is missing (silently), unreadable or damaged
// (with a "load-prefs" record).
Prefs load_prefs(EventLog& log, const std::filesystem::path& path);

// Creates missing parent folders and replaces the file atomically (a crash or a full disk
// leaves the previous file in place); records "save-prefs" with "ok" or "failed: {}".
void save_prefs(EventLog& log, const std::filesystem::path& path, const Prefs& prefs);

// What save_prefs does for any file of the data folder, without the record; an empty path
// (no data folder) fails as a missing one.
std::expected<void, std::string> replace_data_file(const std::filesystem::path& path, std::string_view text,
                                                   platform::FileAccess access = platform::FileAccess::everyone);

}  // namespace tsy::update
