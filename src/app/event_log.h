// The event log: one JSON object per line, appended to a per-user file and echoed to stderr.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace tsy {

// One per program, passed by reference to whoever writes records; tests make their own.
class EventLog {
 public:
  EventLog() = default;
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Writes one record to standard error and, once a file is set, appends it there. Never
  // fails toward the caller; any thread may call at any time. Texts that are not valid
  // UTF-8 have their invalid sequences replaced by U+FFFD.
  void record(std::string_view who, std::string_view what, std::string_view result);

  // Sets the file. Only the first call has an effect; until then records go to stderr only.
  void set_file(const std::filesystem::path& path);

 private:
  std::once_flag file_once_;
  std::filesystem::path file_;  // written once, before file_set_ is published
  std::atomic<bool> file_set_{false};
  // A record that went out only in part (a full disk): the next starts on a line of its own.
  std::atomic<bool> line_cut_{false};
};

// The record line without its line feed, members in byte order of their names.
std::string format_log_record(std::string_view who, std::string_view what, std::string_view result,
                              std::uint64_t when_ms);

}  // namespace tsy
