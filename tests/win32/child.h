// A Windows program started by a test, its standard output and error read line by line
// through a pipe of its own and its standard input written to. Windows builds only.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_handle.h"

namespace tsy::testing {

class Child {
 public:
  // `environment` is added to this process's own.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line, or nullopt when the output ended or `bound` passed.
  std::optional<std::string> read_line(std::chrono::seconds bound = std::chrono::seconds(120));
  // Reads lines until one equals `line`; false when the output ended or `bound` passed first.
  bool wait_for_line(const std::string& line, std::chrono::seconds bound = std::chrono::seconds(120));
  void write_line(const std::string& line);
  // The exit status, or nullopt when the program still runs after `bound` (it is then ended).
  std::optional<DWORD> wait_exit(std::chrono::seconds bound = std::chrono::seconds(120));
  // Every line read so far.
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  void read_output();

  platform::UniqueHandle process_, input_, output_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool ended_ = false;
  std::vector<std::string> seen_;
};

}  // namespace tsy::testing
