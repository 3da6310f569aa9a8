// Programs a test starts and watches: a child program with its output in files, waited for
// with a bound and killed when the test is done with it; a part of the test program itself
// run as such a child; and any process pinned by its id, so that a wait for its end cannot
// mistake a later process with the same id for it. One file per platform implements them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tsy::testing {

// How a program ended: its exit code (on Windows the whole 32-bit code, so that an
// exception code reads as a negative number), or on Linux the signal that ended it.
struct Exit {
  std::optional<int> code;
  std::optional<int> signal;
  friend bool operator==(const Exit&, const Exit&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Exit& exit) {
    return out << "code " << (exit.code ? std::to_string(*exit.code) : "none") << ", signal "
               << (exit.signal ? std::to_string(*exit.signal) : "none");
  }
};

// A program that exited with `code`.
inline Exit exited_with(int code) { return {.code = code, .signal = std::nullopt}; }

struct ChildProcess;

class ChildProgram {
 public:
  // Starts `program` with `args`, standard input from the null device, standard output and
  // error into the files given (created or emptied), each the null device where empty. The
  // environment is this process's. Fails with the system's message.
  static std::expected<ChildProgram, std::string> start(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args,
                                                        const std::filesystem::path& out = {},
                                                        const std::filesystem::path& err = {});
  // The child body `name` of this test program (see ChildBody) as such a child.
  static std::expected<ChildProgram, std::string> start_body(const std::string& name,
                                                             const std::vector<std::string>& args,
                                                             const std::filesystem::path& out = {},
                                                             const std::filesystem::path& err = {});

  ChildProgram(ChildProgram&&) noexcept;
  ChildProgram& operator=(ChildProgram&&) = delete;
  // Kills a program that still runs and waits for its end.
  ~ChildProgram();

  int pid() const;
  // Waits at most `bound` for the program to end; nullopt while it still runs.
  std::optional<Exit> wait(std::chrono::milliseconds bound);
  // Ends the program at once (Linux: SIGKILL; Windows: TerminateProcess with exit code 1)
  // and waits for its end, at most 10 s.
  void kill();

 private:
  explicit ChildProgram(std::unique_ptr<ChildProcess> process);
  std::unique_ptr<ChildProcess> process_;
};

// Runs the child body `name` as ChildProgram::start_body does and waits (generously) for its
// end; the exit code, or -1 when it did not exit by itself.
int run_body(const std::string& name, const std::vector<std::string>& args, const std::filesystem::path& err = {});

// A part of a test program that its tests run as a child process of their own, by name:
// defined at namespace scope, as `const ChildBody kName{"name", [](const auto& args) {…}};`.
// The program's main (test_main.cpp) runs it for "--child NAME ARGS…" and exits with what it
// returns (1 when it throws).
class ChildBody {
 public:
  using Run = std::function<int(const std::vector<std::string>& args)>;
  ChildBody(std::string name, Run run);
};

// For test_main.cpp: the program's arguments as UTF-8 (on Windows from its UTF-16 command
// line), and the child body they name, if any.
std::vector<std::string> program_arguments(int argc, char** argv);
std::optional<int> run_child_body(const std::vector<std::string>& args);

// A process watched by its id from a moment it is known to run (Linux: a pidfd; Windows: a
// process handle). Empty when the process could not be opened.
class PinnedProcess {
 public:
  explicit PinnedProcess(int pid);
  PinnedProcess(PinnedProcess&&) noexcept;
  ~PinnedProcess();
  explicit operator bool() const;
  // Whether the process has ended, or ends within `bound`.
  bool ended_within(std::chrono::milliseconds bound) const;

 private:
  std::intptr_t handle_;
};

// Ends the process `pid` at once (Linux: SIGKILL; Windows: TerminateProcess with exit code 1).
void kill_process(int pid);

// Blocks until killed; for child bodies and helper programs.
[[noreturn]] void wait_to_be_killed();

}  // namespace tsy::testing
