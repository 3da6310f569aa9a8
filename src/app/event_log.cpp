#include "app/event_log.h"

#include <atomic>
#include <mutex>

#include "platform/clock.h"
#include "platform/files.h"
#include "util/text_form.h"

namespace tsy {
namespace {

// Set at most once; read without a lock after the flag is published.
std::once_flag log_file_once;
std::filesystem::path log_file_path;
std::atomic<bool> log_file_set{false};

}  // namespace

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

void set_log_file(const std::filesystem::path& path) {
  std::call_once(log_file_once, [&] {
    log_file_path = path;
    log_file_set.store(true, std::memory_order_release);
  });
}

void log_event(std::string_view who, std::string_view what, std::string_view result) {
  const std::uint64_t when = platform::now_ms();
  std::string line = format_log_record(who, what, result, when);
  line += '\n';
  platform::write_stderr(line);
  if (log_file_set.load(std::memory_order_acquire)) {
    (void)platform::append_whole(log_file_path, line);
  }
}

}  // namespace tsy
