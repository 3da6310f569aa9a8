/*
 * Builds each record as one JSON line and sends it to standard error first, then to the file once
 * set_file has published a path. Threads read file_ without a lock: the release store after its
 * assignment pairs with the acquire load in record, so whoever sees the flag also sees the whole
 * path.
 */
#include "app/event_log.h"

#include "platform/clock.h"
#include "platform/files.h"
#include "util/text_form.h"

namespace tsy {

std::string format_log_record(std::string_view who, std::string_view what, std::string_view result,
                              std::uint64_t when_ms) {
  std::string line = "{\"result\":";
  line += json_string_literal(result);
  line += ",\"what\":";
  line += json_string_literal(what);
  line += ",\"when\":";
  line += std::to_string(when_ms);
  line += ",\"who\":";
  line += json_string_literal(who);
  line += '}';
  return line;
}

void EventLog::set_file(const std::filesystem::path& path) {
  std::call_once(file_once_, [&] {
    file_ = path;
    file_set_.store(true, std::memory_order_release);
  });
}

void EventLog::record(std::string_view who, std::string_view what, std::string_view result) {
  const std::uint64_t when = platform::now_ms();
  std::string line = format_log_record(who, what, result, when);
  line += '\n';
  platform::write_stderr(line);
  if (!file_set_.load(std::memory_order_acquire)) return;
  // Reading and clearing in one step lets only one thread add the leading line feed. If its append
  // then writes nothing, the flag is set again below.
  const bool after_cut = line_cut_.exchange(false);
  if (after_cut) line = '\n' + line;
  const std::size_t written = platform::append_whole(file_, line);
  // The file may now end inside a line: the next record goes on a new one.
  if (written < line.size() && (written > 0 || after_cut)) line_cut_ = true;
}

}  // namespace tsy
