/*
 * Moves the backend through its states by a table and ends the runtime's process. next_state only
 * computes; Backend applies its result under the lock that also guards the child handle, so state
 * and handle change together. shutdown first moves to Stopped, which makes a late attach be
 * refused, and then takes the handle out. BackgroundStop keeps requested shutdowns as a count that
 * a single task works off.
 */
#include "backend/backend.h"

#include <utility>

#include "util/overloaded.h"
#include "util/text_form.h"

namespace tsy::backend {
namespace {

// What a cell of the table leads to. Ready only ever follows Served and Failed only
// Crashed, so the new state's text comes from the event.
enum class Next { Refused, Stopped, Starting, Ready, Failed };

// Rows in the order of BackendState, columns in the order of BackendEvent.
constexpr Next kTable[4][5] = {
    //             Launch          Attached        Served          Crashed         Shutdown
    /* Stopped */ {Next::Starting, Next::Refused, Next::Refused, Next::Refused, Next::Stopped},
    /* Starting */ {Next::Refused, Next::Starting, Next::Ready, Next::Failed, Next::Stopped},
    /* Ready */ {Next::Refused, Next::Refused, Next::Refused, Next::Failed, Next::Stopped},
    /* Failed */ {Next::Starting, Next::Refused, Next::Refused, Next::Refused, Next::Stopped},
};

}  // namespace

std::string text_form(const BackendState& state) {
  return std::visit(Overloaded{
                        [](const Stopped&) { return debug_variant("Stopped"); },
                        [](const Starting&) { return debug_variant("Starting"); },
                        [](const Ready& ready) { return debug_variant("Ready", {{"url", debug_quote(ready.url)}}); },
                        [](const Failed& failed) {
                          return debug_variant("Failed", {{"reason", debug_quote(failed.reason)}});
                        },
                    },
                    state);
}

std::string text_form(const BackendEvent& event) {
  return std::visit(Overloaded{
                        [](const Launch&) { return debug_variant("Launch"); },
                        [](const Attached&) { return debug_variant("Attached"); },
                        [](const Served& served) { return debug_variant("Served", {{"url", debug_quote(served.url)}}); },
                        [](const Crashed& crashed) {
                          return debug_variant("Crashed", {{"reason", debug_quote(crashed.reason)}});
                        },
                        [](const Shutdown&) { return debug_variant("Shutdown"); },
                    },
                    event);
}

std::expected<BackendState, std::string> next_state(const BackendState& state, const BackendEvent& event) {
  // The variant indexes pick the cell, so reordering either variant means reordering the table.
  // Starting is 1 and Served is 2: kTable[1][2] is Ready, which takes its url from the event.
  // std::get would throw if Ready or Failed stood in another event's column.
  switch (kTable[state.index()][event.index()]) {
    case Next::Refused: return std::unexpected(illegal_transition(text_form(state), text_form(event)));
    case Next::Stopped: return Stopped{};
    case Next::Starting: return Starting{};
    case Next::Ready: return Ready{std::get<Served>(event).url};
    case Next::Failed: return Failed{std::get<Crashed>(event).reason};
  }
  std::unreachable();
}

std::expected<BackendState, std::string> Backend::transition(const BackendEvent& event) {
  // Two results are nested here: the outer one fails when the lock is poisoned, the inner one when
  // the table refuses the event. The return below flattens them. A refused event leaves the state
  // as it was.
  auto applied = record_.with([&](Record& record) {
    auto next = next_state(record.state, event);
    if (next) record.state = *next;
    return next;
  });
  return applied ? *applied : std::unexpected(applied.error());
}

std::expected<BackendState, std::string> Backend::attach(platform::Child child) {
  // State and handle are stored under one lock, so a concurrent shutdown either comes first, and
  // Stopped refuses Attached, or comes later and finds the child.
  auto applied = record_.with([&](Record& record) {
    auto next = next_state(record.state, Attached{});
    if (next) {
      record.state = *next;
      record.child.reset();  // a handle stored before is released, not killed
      record.child.emplace(std::move(child));
    }
    return next;
  });
  return applied ? *applied : std::unexpected(applied.error());
}

std::optional<BackendState> Backend::snapshot() {
  auto state = record_.with([](Record& record) { return record.state; });
  return state ? std::optional(*state) : std::nullopt;
}

void Backend::shutdown() {
  // The table accepts Shutdown in every state, so a rejection here comes from the lock. The handle
  // is taken all the same, or the process would go on running.
  if (auto stopped = transition(Shutdown{}); !stopped) {
    log_.record("backend", "shutdown", "rejected by the state machine: " + stopped.error());
  }
  std::optional<platform::Child> child;
  {
    auto record = record_.lock();
    if (record.poisoned()) log_.record("backend", "shutdown", "lock poisoned, taking the handle anyway");
    // Swapping with an empty optional leaves none in the record, so a second shutdown finds no
    // child. terminate can take the whole stop grace and therefore runs after the lock is
    // released.
    child.swap(record->child);
  }
  if (!child) {
    log_.record("backend", "shutdown", "no child");
    return;
  }
  const bool ended = child->terminate(stop_grace_);
  log_.record("backend", "shutdown", ended ? "killed: true" : "killed: false");
}

void BackgroundStop::start() {
  {
    std::lock_guard lock(mutex_);
    ++pending_;
    // With a task at work, a second call raises pending_ from 1 to 2 and returns here; the loop in
    // run then calls shutdown once more.
    if (std::exchange(running_, true)) return;  // the running task takes this one too
  }
  shell_.spawn([this] { run(); });
}

void BackgroundStop::wait() {
  std::unique_lock lock(mutex_);
  // Returns at once when nothing is pending; a stop asked for during the wait prolongs it.
  ended_.wait(lock, [this] { return pending_ == 0; });
}

void BackgroundStop::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // The count is checked and running_ cleared under one lock, so a concurrent start is either
      // counted in time for this loop or spawns a new task.
      if (pending_ == 0) {
        running_ = false;
        return;
      }
    }
    backend_.shutdown();
    {
      std::lock_guard lock(mutex_);
      // Lowered only after shutdown has returned, so that wait also covers the stop in progress.
      --pending_;
    }
    ended_.notify_all();
  }
}

}  // namespace tsy::backend
