// The event log: one JSON object per line, appended to a per-user file and echoed to stderr.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tsy {

// Writes one record. Never fails toward the caller; callable from any thread at any time.
// Texts that are not valid UTF-8 have their invalid sequences replaced by U+FFFD.
void log_event(std::string_view who, std::string_view what, std::string_view result);

// Sets the log file. Only the first call has an effect; until then records go to stderr only.
void set_log_file(const std::filesystem::path& path);

// The record line without its line feed, members in byte order of their names.
std::string format_log_record(std::string_view who, std::string_view what, std::string_view result,
                              std::uint64_t when_ms);

}  // namespace tsy
