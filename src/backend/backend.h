// The Backend record: the backend's state machine and the runtime's child handle under one lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "app/event_log.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "util/guarded.h"

namespace tsy::backend {

// States.
struct Stopped {
  bool operator==(const Stopped&) const = default;
};
struct Starting {
  bool operator==(const Starting&) const = default;
};
struct Ready {
  std::string url;
  bool operator==(const Ready&) const = default;
};
struct Failed {
  std::string reason;
  bool operator==(const Failed&) const = default;
};
using BackendState = std::variant<Stopped, Starting, Ready, Failed>;

// Events.
struct Launch {};
struct Attached {};
struct Served {
  std::string url;
};
struct Crashed {
  std::string reason;
};
struct Shutdown {};
using BackendEvent = std::variant<Launch, Attached, Served, Crashed, Shutdown>;

// "Ready { url: \"http://…\" }" and the like, as refusal texts show them.
std::string text_form(const BackendState& state);
std::string text_form(const BackendEvent& event);

// The transition table: the next state, or the refusal text.
std::expected<BackendState, std::string> next_state(const BackendState& state, const BackendEvent& event);

// One per shell process. Every operation may be called from any thread; each holds the lock
// only for its own short work and never while a window is used.
class Backend {
 public:
  // `stop_grace`: how long a shutdown gives the runtime's processes to end after SIGTERM.
  Backend(EventLog& log, std::chrono::milliseconds stop_grace) : log_(log), stop_grace_(stop_grace) {}

  // The new state, or the refusal text (also when the lock is poisoned). Writes no log.
  std::expected<BackendState, std::string> transition(const BackendEvent& event);
  // Applies Attached and keeps `child` when accepted. A refused child is released, which
  // closes its input but leaves the process running.
  std::expected<BackendState, std::string> attach(platform::Child child);
  // A copy of the state; nullopt when the lock is poisoned.
  std::optional<BackendState> snapshot();
  // Moves to Stopped and ends the child's process tree, if any: SIGTERM, up to the stop
  // grace for it to save and end, then SIGKILL for what is left; returns once it is gone
  // (or the bound has passed). Logs what it did. The one way the program stops the backend;
  // later calls find no child.
  void shutdown();

 private:
  friend struct BackendProbe;  // lets tests fail inside the lock

  struct Record {
    BackendState state = Stopped{};
    std::optional<platform::Child> child;
  };

  EventLog& log_;
  const std::chrono::milliseconds stop_grace_;
  Guarded<Record> record_;
};

// The backend's stop off the window's thread: the runtime gets its grace while the main loop
// goes on (a window that remains stays responsive). Each stop asked for runs
// Backend::shutdown on a background task, one after the other in the order asked, so that
// their records keep that order. The process must not end before they have: the keeper (Linux)
// and the job (Windows) would end the runtime at once, without its grace.
class BackgroundStop {
 public:
  BackgroundStop(Backend& backend, platform::Shell& shell) : backend_(backend), shell_(shell) {}

  // Asks for a stop and returns at once; any thread.
  void start();
  // Returns once every stop asked for has ended, each bounded by the stop grace and the kill
  // wait; any thread.
  void wait();
  // Both: a stop that has ended on return.
  void stop() {
    start();
    wait();
  }

 private:
  void run();

  Backend& backend_;
  platform::Shell& shell_;
  std::mutex mutex_;
  std::condition_variable ended_;
  int pending_ = 0;      // asked for and not yet ended
  bool running_ = false;  // a task runs them
};

}  // namespace tsy::backend
