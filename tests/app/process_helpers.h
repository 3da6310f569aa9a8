// Test helpers: run code in a forked child with its standard error sent to a file, and
// capture this process's standard error around a call.
#pragma once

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

// Runs `body` with this process's standard error redirected; returns what was written.
std::string capture_stderr(const std::function<void()>& body);

std::vector<std::string> read_lines(const std::filesystem::path& path);

}  // namespace tsy::testing
