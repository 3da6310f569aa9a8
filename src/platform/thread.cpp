/*
 * Starts threads in two ways. run_with_stack uses pthreads directly, since std::thread cannot set
 * a stack size, and blocks until the work ends; spawn_detached returns at once and leaves the
 * thread to itself.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "platform/files.h"
#include "util/system_message.h"

namespace tsy::platform {
namespace {

// Destroys the attributes only if their initialisation succeeded. Not copyable, as two owners
// would destroy them twice.
class ThreadAttributes {
 public:
  ThreadAttributes() { valid_ = pthread_attr_init(&attr_) == 0; }
  ~ThreadAttributes() {
    if (valid_) pthread_attr_destroy(&attr_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  bool valid() const { return valid_; }
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_;
  bool valid_ = false;
};

void* run_work(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  ThreadAttributes attributes;
  if (!attributes.valid()) return std::unexpected(std::string("pthread_attr_init failed"));
  // The pthread calls return the error number instead of setting errno.
  if (int error = pthread_attr_setstacksize(attributes.get(), stack_bytes); error != 0) {
    return std::unexpected(system_message(error));
  }
  pthread_t thread;
  // The new thread borrows the caller's `work`, which stays alive because the join below waits.
  // The const_cast only suits the void* parameter; run_work restores the const.
  if (int error = pthread_create(&thread, attributes.get(), run_work, const_cast<std::function<void()>*>(&work));
      error != 0) {
    return std::unexpected(system_message(error));
  }
  pthread_join(thread, nullptr);
  return {};
}

void spawn_detached(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& error) {
    write_stderr(std::string("starting a background task failed: ") + error.what() + "\n");
  }
}

void spawn_detached_after(std::chrono::milliseconds delay, std::function<void()> task) {
  spawn_detached([delay, task = std::move(task)] {
    // The new thread does the waiting, so the caller is not held up, and a failed start is
    // reported before the delay.
    std::this_thread::sleep_for(delay);
    task();
  });
}

}  // namespace tsy::platform
