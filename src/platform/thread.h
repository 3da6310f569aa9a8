// Running a piece of work on a thread with a stack of a chosen size.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace tsy::platform {

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it to end.
// Fails, without running `work`, when such a thread cannot be started.
std::expected<void, std::string> run_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace tsy::platform
