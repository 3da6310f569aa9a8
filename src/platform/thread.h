// Running a piece of work on a thread of its own: with a stack of a chosen size, or detached.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace tsy::platform {

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it to end.
// Fails, without running `work`, when such a thread cannot be started.
std::expected<void, std::string> run_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

// Runs `task` on a detached thread; nothing joins it, so it may still run while the process
// exits. A thread that cannot be started is reported on standard error.
void spawn_detached(std::function<void()> task);
// The same, started once `delay` has passed.
void spawn_detached_after(std::chrono::milliseconds delay, std::function<void()> task);

}  // namespace tsy::platform
