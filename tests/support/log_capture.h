// An event log of the test's own: records go to standard error and to a file in a scratch
// folder of this log, and are read back from there. Pass it wherever an EventLog is wanted.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "app/event_log.h"
#include "temp_dir.h"

namespace tsy::testing {

struct LogRecord {
  std::string who, what, result;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
  friend std::ostream& operator<<(std::ostream& out, const LogRecord& record) {
    return out << "{" << record.who << " / " << record.what << " / " << record.result << "}";
  }
};

class LogCapture : public EventLog {
 public:
  LogCapture();

  // Every record written to this log so far, in the order the writes reached the file.
  std::vector<LogRecord> records() const;
  std::vector<LogRecord> records(const std::string& who) const;
  std::vector<LogRecord> records(const std::string& who, const std::string& what) const;
  // Waits (generously) until a record matches; false when none came.
  bool wait_for(const std::function<bool(const LogRecord&)>& match) const;
  bool wait_for(const std::string& who, const std::string& what) const;

  // The records among `lines` (for example a child's standard error); other lines are skipped.
  static std::vector<LogRecord> parse(const std::string& lines);

  // The records of `records` written by `who` (and `what`), in their order.
  static std::vector<LogRecord> only(const std::vector<LogRecord>& records, const std::string& who,
                                     const std::string& what = {});

 private:
  TempDir dir_;
};

}  // namespace tsy::testing
