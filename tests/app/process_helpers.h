// Test helpers: run code in a forked child with its standard error sent to a file, and
// capture this process's standard error around a call.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace tsy::testing {

// Forks; the child runs `body` with standard error redirected to `stderr_file` and exits
// with status 0 (or 1 if `body` throws). Returns the child's exit status, or -1 when it
// did not exit normally.
int run_in_child(const std::function<void()>& body, const std::filesystem::path& stderr_file);
// The same in two steps, for children that run side by side: start_child forks (-1 when it
// cannot) and returns at once; wait_child gives the exit status as run_in_child does.
pid_t start_child(const std::function<void()>& body, const std::filesystem::path& stderr_file);
int wait_child(pid_t pid);

// Runs `body` with this process's standard error redirected; returns what was written.
std::string capture_stderr(const std::function<void()>& body);

std::vector<std::string> read_lines(const std::filesystem::path& path);

}  // namespace tsy::testing
