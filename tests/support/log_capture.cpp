/*
 * Reads back the events that a test's log wrote to a file, as records that can be filtered or
 * waited for. Each query reads and parses the whole file again, so it sees what other threads have
 * written since the last one. Lines that are not JSON objects are dropped, which lets the same
 * parser work on mixed output.
 */
#include "log_capture.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace tsy::testing {
namespace {

std::optional<LogRecord> parse_line(const std::string& line) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // rejects.
  auto json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  // A missing field becomes an empty string; the record still counts.
  return LogRecord{json.value("who", ""), json.value("what", ""), json.value("result", "")};
}

constexpr auto kPatience = std::chrono::seconds(60);

}  // namespace

LogCapture::LogCapture() { set_file(dir_ / "log.jsonl"); }

std::vector<LogRecord> LogCapture::records() const {
  // A record being written has no line feed yet; only whole lines count.
  std::string text = read_file(dir_ / "log.jsonl");
  // The text "a\nb" is cut to "a\n"; text without a line feed becomes empty.
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  return parse(text);
}

std::vector<LogRecord> LogCapture::records(const std::string& who) const { return only(records(), who); }

std::vector<LogRecord> LogCapture::records(const std::string& who, const std::string& what) const {
  return only(records(), who, what);
}

// Each pass starts over from the first record, so match sees the same records repeatedly and
// should not count its calls. The time limit is checked between passes only.
bool LogCapture::wait_for(const std::function<bool(const LogRecord&)>& match) const {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& record : records()) {
      if (match(record)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool LogCapture::wait_for(const std::string& who, const std::string& what) const {
  return wait_for([&](const LogRecord& record) { return record.who == who && record.what == what; });
}

std::vector<LogRecord> LogCapture::parse(const std::string& lines) {
  std::vector<LogRecord> records;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (auto record = parse_line(line)) records.push_back(*record);
  }
  return records;
}

std::vector<LogRecord> LogCapture::only(const std::vector<LogRecord>& records, const std::string& who,
                                        const std::string& what) {
  std::vector<LogRecord> matching;
  for (const auto& record : records) {
    // An empty what accepts the records of who whatever their what is.
    if (record.who == who && (what.empty() || record.what == what)) matching.push_back(record);
  }
  return matching;
}

}  // namespace tsy::testing
