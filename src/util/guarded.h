// A value behind a mutex that remembers a holder failing inside it.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "util/text_form.h"

namespace tsy {

// When an exception leaves the work done under the lock, the value may be half changed: the
// lock is marked poisoned for good, and later holders decide how to treat that (with()
// refuses with the poisoned-lock text). Any thread may call.
template <class T>
class Guarded {
 public:
  explicit Guarded(T value = T{}) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The value under the lock, also when it is poisoned; an exception leaving the holder's
  // scope poisons it.
  class Access {
   public:
    explicit Access(Guarded& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}
    ~Access() {
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_.poisoned_ = true;
    }
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

    bool poisoned() const { return owner_.poisoned_; }
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    Guarded& owner_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  Access lock() { return Access(*this); }

  // Runs `work(value)` under the lock and returns its result; the poisoned-lock text when
  // the lock is poisoned. The exception of a failing `work` passes on after the lock has
  // been marked.
  template <class F>
  std::expected<std::invoke_result_t<F, T&>, std::string> with(F&& work) {
    Access access(*this);
    if (access.poisoned()) return std::unexpected(std::string(kPoisonedLock));
    return std::forward<F>(work)(*access);
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;                // guarded by mutex_
};

}  // namespace tsy
