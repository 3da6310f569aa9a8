// Reads back the event-log records a test process wrote. The process logs to a file of its
// own, set on first use.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace tsy::testing {

struct LogRecord {
  std::string who, what, result;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
  friend std::ostream& operator<<(std::ostream& out, const LogRecord& record) {
    return out << "{" << record.who << " / " << record.what << " / " << record.result << "}";
  }
};

// The records written since the capture was made.
class LogCapture {
 public:
  LogCapture();
  std::vector<LogRecord> records() const;
  std::vector<LogRecord> records(const std::string& who) const;
  std::vector<LogRecord> records(const std::string& who, const std::string& what) const;
  // Waits (generously) until a record matches; false when none came.
  bool wait_for(const std::function<bool(const LogRecord&)>& match) const;
  bool wait_for(const std::string& who, const std::string& what) const;

  // The records among `lines` (for example a child's standard error); other lines are skipped.
  static std::vector<LogRecord> parse(const std::string& lines);

 private:
  std::uintmax_t start_;
};

}  // namespace tsy::testing
