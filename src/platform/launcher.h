// Starting an installer the way the Windows shell's "open" verb does, and private
// temporary directories to put it in.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace tsy::platform
