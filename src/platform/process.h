// Child processes: start a program shipped beside the shell with piped standard streams,
// receive its output and termination as events, end it with everything it started.
#pragma once

#include <chrono>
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
// of a stream that did not end with one. A line keeps at most its first 8192 bytes (cut
// back to a whole UTF-8 character); the rest is dropped and counted, and the kept text
// ends in " [… N bytes cut]" before the line feed, so memory stays flat whatever the
// program prints.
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
// The process ended: an exit code, or the signal that ended it. On Windows the code is
// always there (a 32-bit value: exception codes read as negative numbers) and the signal
// never.
struct Terminated {
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
};
using OutputEvent = std::variant<Stdout, Stderr, ReadError, Terminated>;

struct OutputChannel;

// The receiving end of a child's output events, fed by the spawner's own thread. The
// termination (of the program itself; its descendants may still write after it) comes
// after all output the program wrote before it ended. At most 1024 events wait here; a
// full queue holds the spawner's thread back, and with it the program's writes.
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

// The platform's hold on a started process tree (process_<platform>.cpp).
struct ChildTree;

// Owns a started process tree: the program, everything it starts (detached children and
// daemons that leave its session included) and the write end of its standard input. The
// tree is one unit: it is signalled as a whole and never outlives this program, even
// after `kill -9` of it or a crash. On Linux a small keeper process ("tsy-keeper", the
// program's parent) holds the tree: as the init of a PID namespace of the tree's own where
// the kernel allows it, so that the kernel ends the tree if the keeper dies, else as the
// subreaper of all its descendants (platform/keeper/keeper.cpp), with the tree in a cgroup
// of its own where the system lets the user make one, which this process kills if it sees
// the keeper end first; pid() and the pids the tree's processes see of themselves in /proc
// are those of this process's namespace. On Windows a Job Object with kill-on-close, whose
// only handles are this program's.
//
// Releasing the handle closes standard input; the tree goes on running until the program
// ends on its own (then its leftover descendants are ended) or this process ends (then the
// whole tree is ended: on Linux with SIGTERM, a 2 s grace and SIGKILL, on Windows at
// once). Any thread may call terminate() and kill(), also at once; moving or destroying
// the handle must not race with them.
class Child {
 public:
  // A handle without a process: terminate() and kill() return false.
  Child();
  Child(int pid, std::unique_ptr<ChildTree> tree);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  // The program's own process id (on Linux not the keeper's).
  int pid() const { return pid_; }

  // Asks every process of the tree to stop (Linux: SIGTERM; Windows: CTRL_BREAK to the
  // program's process group, where the system can deliver it), waits up to `grace` for all
  // of them to end, then ends what is left (SIGKILL; the job is ended with exit code 1).
  // Blocks at most `grace` plus one second. True when the whole tree is gone, also when it
  // had already ended.
  bool terminate(std::chrono::milliseconds grace);

  // Ends every process of the tree without waiting (SIGKILL; on Windows with exit code 1).
  // True when the request went out or the tree had already ended.
  bool kill();

 private:
  int pid_ = 0;
  std::unique_ptr<ChildTree> tree_;
};

struct Spawned {
  OutputReceiver output;
  Child child;
  // Where the tree is held less firmly than Child says (Linux without a PID namespace): how
  // it is held and why, for the event log. Empty otherwise.
  std::string hold_note = {};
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

  // Starts the program in a session of its own (no controlling terminal) with three pipes,
  // only descriptors 0-2 and the inherited working directory, under the keeper
  // "tsy-keeper" from the same directory. Any thread may call. Fails with the system's
  // message, e.g. for a missing program; a missing keeper beside an existing program is
  // named by its path.
  std::expected<Spawned, std::string> spawn() const;

 private:
  std::filesystem::path program_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<std::string> args_;
};

}  // namespace tsy::platform
