// A value behind a mutex that remembers a holder failing inside it.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "util/text_form.h"

namespace tsy::update {

// When an exception leaves the work run under the lock, the value may be half changed, so
// the lock is marked poisoned and every later use fails with the poisoned-lock text.
// Callable from any thread.
template <class T>
class Guarded {
 public:
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs `work(value)` under the lock and returns its result. The exception of a failing
  // `work` passes on to the caller after the lock has been marked.
  template <class F>
  std::expected<std::invoke_result_t<F, T&>, std::string> with(F&& work) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLock));
    try {
      return std::forward<F>(work)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace tsy::update
