// What the spawners of every platform share: the channel a child's output events travel
// through, and the cutting of each stream into line events. For process_*.cpp only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace tsy::platform {

struct OutputChannel {
  static constexpr size_t kCapacity = 1024;

  std::mutex mutex;
  std::condition_variable changed;
  std::condition_variable room;
  std::deque<OutputEvent> events;
  bool sender_gone = false;
  bool receiver_gone = false;

  // Blocks while the queue is full; drops the event once the receiver is gone.
  void send(OutputEvent event);
  // No event follows.
  void finish();
};

// One stream (standard output or error) of a child, cut into line events however its bytes
// arrive: each event is one line with its line feed, at most its first 8192 bytes (cut back
// to a whole UTF-8 character) and " [… N bytes cut]" for the rest.
class LineCutter {
 public:
  explicit LineCutter(bool is_stdout) : is_stdout_(is_stdout) {}

  // Sends every line `data` completes.
  void feed(std::string_view data, OutputChannel& channel);
  // The stream ended: sends the unfinished line, if any.
  void finish(OutputChannel& channel);

 private:
  void keep(std::string_view text);
  std::string end_line(std::string_view line_feed);
  void send(std::string bytes, OutputChannel& channel) const;

  bool is_stdout_;
  std::string partial_;  // the kept start of the current line, at most 8192 bytes
  std::uint64_t cut_ = 0;  // bytes of the current line dropped after it
};

}  // namespace tsy::platform
