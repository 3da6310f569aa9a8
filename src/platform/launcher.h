// Starting an installer the way the Windows shell's "open" verb does, and private
// temporary directories to put it in.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tsy::platform {

// Makes a new directory `prefix` + 6 random letters or digits in the system temporary
// directory ($TMPDIR, else /tmp), with mode 0700. Collisions are retried by mkdtemp.
// Fails with the system's error text.
std::expected<std::filesystem::path, std::string> make_private_temp_dir(std::string_view prefix);

// Stands in for "open" with the normal window state: marks `program` executable for its
// owner (when it is a file we own), then starts it in a session of its own, detached from
// this process (it is not our child and outlives us). `parameters` is split at spaces into
// arguments; runs of spaces count as one separator. Like the shell verb, the outcome is
// not reported: a program that cannot be started is silently not started. A `program`
// without a slash is looked up in PATH. Any thread may call.
void open_program(const std::string& program, const std::string& parameters);

// Runs `argv` (argv[0] looked up in PATH, standard input from /dev/null) and waits for it to
// end, at most `bound`; a program still running then is killed. Fails with
// "<argv[0]> exited with status N", "… was ended by signal N", "… did not finish within
// N s" or "… could not be started: <reason>", followed by ": " and the last line of its
// output (standard output and error together), if any. Any thread may call.
std::expected<void, std::string> run_to_completion(const std::vector<std::string>& argv, std::chrono::milliseconds bound);

}  // namespace tsy::platform
