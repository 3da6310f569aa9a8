// A mutex that remembers when a holder failed inside it.
#pragma once

#include <exception>
#include <mutex>

namespace tsy::backend {

// An exception leaving a critical section marks the mutex poisoned for good: the data it
// guards may be half-changed, and later holders decide how to treat that.
class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool poisoned() const { return owner_.poisoned_; }

   private:
    PoisonMutex& owner_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
};

}  // namespace tsy::backend
