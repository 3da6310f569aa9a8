#include "log_capture.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/event_log.h"

namespace tsy::testing {
namespace fs = std::filesystem;
namespace {

const fs::path& log_file() {
  static const fs::path path = [] {
    fs::path file = fs::temp_directory_path() / ("tsy-test-log-" + std::to_string(::getpid()) + ".jsonl");
    fs::remove(file);
    set_log_file(file);
    return file;
  }();
  return path;
}

std::uintmax_t log_size() {
  std::error_code error;
  auto size = fs::file_size(log_file(), error);
  return error ? 0 : size;
}

std::optional<LogRecord> parse_line(const std::string& line) {
  auto json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return LogRecord{json.value("who", ""), json.value("what", ""), json.value("result", "")};
}

// The whole records from `offset` on; moves `offset` past them.
std::vector<LogRecord> read_records(std::uintmax_t& offset) {
  std::ifstream in(log_file(), std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<LogRecord> records;
  for (std::string line; std::getline(in, line) && !in.eof();) {
    if (auto record = parse_line(line)) records.push_back(*record);
    offset += line.size() + 1;
  }
  return records;
}

constexpr auto kPatience = std::chrono::seconds(60);

}  // namespace

LogCapture::LogCapture() : start_(log_size()) {}

std::vector<LogRecord> LogCapture::records() const {
  std::uintmax_t offset = start_;
  return read_records(offset);
}

std::vector<LogRecord> LogCapture::records(const std::string& who) const {
  std::vector<LogRecord> matching;
  for (auto& record : records()) {
    if (record.who == who) matching.push_back(record);
  }
  return matching;
}

std::vector<LogRecord> LogCapture::records(const std::string& who, const std::string& what) const {
  std::vector<LogRecord> matching;
  for (auto& record : records(who)) {
    if (record.what == what) matching.push_back(record);
  }
  return matching;
}

bool LogCapture::wait_for(const std::function<bool(const LogRecord&)>& match) const {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::uintmax_t offset = start_;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& record : read_records(offset)) {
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

}  // namespace tsy::testing
