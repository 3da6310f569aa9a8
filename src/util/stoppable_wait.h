// Waiting on a condition variable until a predicate holds or a stop is requested.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tsy {

// How long a stop may go unseen by wait_or_stop.
inline constexpr std::chrono::milliseconds kStopCheckInterval{20};

// Waits on `changed` (with `lock` held) until `ready()` holds, true, or `stop` is requested
// first, false. The stop is looked at every kStopCheckInterval rather than through a stop
// callback: with the C++ library of the Windows build (GCC 12's), removing a callback that
// runs on another thread waits on a semaphore that can miss its wake-up and wait for ever.
template <class Ready>
bool wait_or_stop(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, const std::stop_token& stop,
                  Ready ready) {
  while (!ready()) {
    if (stop.stop_requested()) return false;
    changed.wait_for(lock, kStopCheckInterval);
  }
  return true;
}

}  // namespace tsy
