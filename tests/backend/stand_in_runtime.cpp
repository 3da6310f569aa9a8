// A scriptable runtime for tests. It runs the "script" named by its first argument, as the
// real runtime runs its script entry; each line is one step:
//   stdout TEXT / stderr TEXT   write TEXT and a line feed (escapes \n \r \t \\ \xHH)
//   raw-stdout TEXT             write TEXT without a line feed
//   long N                      write a line of N 'x' to standard output
//   flood N                     write N numbered lines "flood line I" to standard error
//   sleep MS                    pause
//   record PATH                 write pid, session id and open descriptors (Linux), arguments
//                               and the TSY_* environment to PATH (atomically)
//   kill-keeper                 SIGKILL to its parent, the keeper (or try to) (Linux)
//   await-file PATH             block until PATH exists
//   await-stdin-eof             block until standard input is closed
//   exit CODE                   exit with CODE
//   kill-self SIGNAL            end by the signal (Linux)
//   crash                       write through a null pointer: ends with the exception code
//                               0xC0000005, no debugger asked (Windows)
//   hang                        wait until killed
//   raw-flood N                 write N 'x' to standard output without a line feed
//   spawn-tree DIR              start a detached child (own process group, keeps the pipes)
//                               and a daemon through a middle process that ends at once
//                               (Linux: setsid; Windows: detached, trying to leave the job
//                               first; standard streams on the null device); each writes its
//                               pid to DIR/child.pid or DIR/daemon.pid and waits until killed
// Pids (and the session id) are written as /proc shows them, that is as the test sees them
// also when the keeper holds the tree in a PID namespace of its own.
//   trap-term PATH              on the stop request (SIGTERM; CTRL_BREAK), write "saved" to
//                               PATH, then exit with 0
//   ignore-term                 ignore the stop request
//   serve HTML                  answer every HTTP request on a port of 127.0.0.1 with HTML
//                               (escapes as for stdout) and announce the address (Linux)
//   await-request               block until a request has been answered (Linux)
// A script that runs out exits with status 0.
#include "stand_in_runtime.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "child_program.h"
#include "util/path_text.h"

namespace stand_in {

void record(const std::string& path, const std::vector<std::string>& args) {
  std::string text = identity();
  for (size_t i = 1; i < args.size(); ++i) text += "arg " + args[i] + "\n";
  for (const char* name : {"TSY_HOME", "TSY_TELEMETRY_DISABLED"}) {
    text += "env " + std::string(name) + "=" + env(name).value_or("<unset>") + "\n";
  }
  write_atomically(path, text);
}

void write_atomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".part";
  std::ofstream(tsy::path_from_text(temporary), std::ios::binary) << text;
  std::filesystem::rename(tsy::path_from_text(temporary), tsy::path_from_text(path));
}

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char kind = text[++i];
    switch (kind) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x':
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      default: out += kind;
    }
  }
  return out;
}

}  // namespace stand_in

int main(int argc, char** argv) {
  using namespace stand_in;
  const std::vector<std::string> args = tsy::testing::program_arguments(argc, argv);
  if (args.size() < 2) return 100;
  std::istringstream script;
  {
    // Read whole and closed again, so that no descriptor of ours shows in a record.
    std::ifstream file(tsy::path_from_text(args[1]), std::ios::binary);
    if (!file) return 101;
    std::ostringstream text;
    text << file.rdbuf();
    script.str(text.str());
  }
  for (std::string line; std::getline(script, line);) {
    std::string verb = line.substr(0, line.find(' '));
    std::string arg = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
    if (verb == "stdout") {
      write_all(1, unescape(arg) + "\n");
    } else if (verb == "stderr") {
      write_all(2, unescape(arg) + "\n");
    } else if (verb == "raw-stdout") {
      write_all(1, unescape(arg));
    } else if (verb == "long") {
      write_all(1, std::string(std::stoul(arg), 'x') + "\n");
    } else if (verb == "flood") {
      std::string lines;
      for (unsigned long i = 1, n = std::stoul(arg); i <= n; ++i) lines += "flood line " + std::to_string(i) + "\n";
      write_all(2, lines);
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (verb == "record") {
      record(arg, args);
    } else if (verb == "await-stdin-eof") {
      await_stdin_eof();
    } else if (verb == "exit") {
      return std::stoi(arg);
    } else if (verb == "await-file") {
      while (!std::filesystem::exists(tsy::path_from_text(arg))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (verb == "hang") {
      tsy::testing::wait_to_be_killed();
    } else if (verb == "raw-flood") {
      std::string chunk(1 << 20, 'x');
      for (unsigned long left = std::stoul(arg); left > 0;) {
        size_t count = std::min<unsigned long>(left, chunk.size());
        write_all(1, chunk.substr(0, count));
        left -= count;
      }
    } else if (verb == "spawn-tree") {
      spawn_tree(arg);
    } else if (verb == "trap-term") {
      trap_term(arg);
    } else if (verb == "ignore-term") {
      ignore_term();
    } else if (!verb.empty() && !platform_verb(verb, arg)) {
      return 102;
    }
  }
  return 0;
}
