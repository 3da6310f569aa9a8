// Child processes: start a program shipped beside the shell with piped standard streams,
// receive its output and termination as events, terminate it forcibly.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tsy::platform {

// Output events. Each output payload is one line with its line feed, or the final piece
// of a stream that did not end with one.
struct Stdout {
  std::string bytes;
};
struct Stderr {
  std::string bytes;
};
// A pipe could not be read.
struct ReadError {
  std::string text;
};
// The process ended: an exit code, or the signal that ended it.
struct Terminated {
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
};
using OutputEvent = std::variant<Stdout, Stderr, ReadError, Terminated>;

struct OutputChannel;

// The receiving end of a child's output events, fed by the spawner's own thread. The
// termination comes after all output the process wrote before it ended.
class OutputReceiver {
 public:
  explicit OutputReceiver(std::shared_ptr<OutputChannel> channel);
  OutputReceiver(OutputReceiver&&) noexcept = default;
  OutputReceiver& operator=(OutputReceiver&&) noexcept = default;
  // Closing discards the events still to come; the process is not affected.
  ~OutputReceiver();

  // Blocks for the next event; nullopt once the stream has ended (every sender is gone
  // and every event was received). One reader at a time.
  std::optional<OutputEvent> recv();

 private:
  std::shared_ptr<OutputChannel> channel_;
};

// Owns a started process and the write end of its standard input. Releasing the handle
// closes standard input; the process goes on running.
class Child {
 public:
  Child(int pid, int pidfd, int stdin_fd);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  int pid() const { return pid_; }
  // Sends SIGKILL without waiting. True when the signal was sent or the process had
  // already ended.
  bool kill();

 private:
  void release();

  int pid_;
  int pidfd_;
  int stdin_fd_;
};

struct Spawned {
  OutputReceiver output;
  Child child;
};

// The file name of a program on the given platform: Windows wants ".exe" unless the name
// already ends in it.
std::string executable_file_name(std::string_view name, bool windows);

class Command {
 public:
  // The program `name` in the directory `dir` (usually the running executable's).
  Command(const std::filesystem::path& dir, std::string_view name);

  const std::filesystem::path& program() const { return program_; }

  // Adds to the environment inherited from this process (replacing a value of that name).
  Command& env(std::string name, std::string value);
  Command& args(std::vector<std::string> values);

  // Starts the program in a session of its own (no controlling terminal) with three pipes
  // and the inherited working directory. The child is killed when the calling thread
  // ends, so call this from a thread that lives as long as the child should (the main
  // thread). Fails with the system's message, e.g. for a missing program.
  std::expected<Spawned, std::string> spawn() const;

 private:
  std::filesystem::path program_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<std::string> args_;
};

}  // namespace tsy::platform
