// Starting an installer through the Windows shell's "open" verb (or its Linux stand-in),
// private temporary directories to put it in, and running a program to its end.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tsy::platform {

// Makes a new directory `prefix` + 6 random letters or digits in the system temporary
// directory: on Linux $TMPDIR, else /tmp, with mode 0700; on Windows the user's own
// temporary folder, whose access rules it inherits. Collisions are retried. Fails with the
// system's error text.
std::expected<std::filesystem::path, std::string> make_private_temp_dir(std::string_view prefix);

// Windows: starts `program` with `parameters` through the shell's "open" verb with the
// normal window state (show value 5); a `program` without a folder is looked up as the
// shell does.
// Linux: stands in for "open" with the normal window state: marks `program` executable for its
// owner (when it is a file we own), then starts it in a session of its own, detached from
// this process (it is not our child and outlives us). `parameters` is split at spaces into
// arguments; runs of spaces count as one separator. Like the shell verb, the outcome is
// not reported: a program that cannot be started is silently not started. A `program`
// without a slash is looked up in PATH. Any thread may call.
void open_program(const std::string& program, const std::string& parameters);

// Runs `argv` (argv[0] looked up in PATH, standard input from the null device) and waits for it to
// end, at most `bound`; a program still running then is killed. Fails with
// "<argv[0]> exited with status N", "… was ended by signal N", "… did not finish within
// N s" or "… could not be started: <reason>", followed by ": " and the last line of its
// output (standard output and error together), if any. Any thread may call.
std::expected<void, std::string> run_to_completion(const std::vector<std::string>& argv, std::chrono::milliseconds bound);

namespace detail {
// run_to_completion's failure text: "<name> <outcome>", then ": " and the last line of `output`.
std::string completion_failure(const std::string& name, const std::string& outcome, std::string output);
std::string timed_out_text(std::chrono::milliseconds bound);
}  // namespace detail

}  // namespace tsy::platform
