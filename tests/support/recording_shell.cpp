/*
 * Stands in for the window shell in tests: calls are noted in vectors, and posted work, tasks and
 * timers are held until the test runs them. One mutex guards this state, and because it is not
 * recursive, handlers and queued work run after it is released, so that they can call back into
 * the shell. Work flows from post, spawn and spawn_after through next_due to run_until_idle, while
 * advance first moves the simulated clock. Calls that would end the process throw ProcessEnded
 * instead.
 */
#include "recording_shell.h"

#include <algorithm>

#include "app/config.h"

namespace tsy::testing {

RecordingShell::~RecordingShell() {
  // The lock is not held here, since tasks that still run may need it. A task that never ends
  // would block the destructor, so the test must first end whatever its tasks wait for.
  for (auto& thread : threads_) thread.join();
}

bool RecordingShell::has_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::expected<void, std::string> RecordingShell::create_window(const platform::WindowSpec& spec,
                                                               platform::CloseRequestHandler on_close_request) {
  std::lock_guard lock(mutex_);
  // The error stays set, so each creation fails until the test clears it. Neither this failure nor
  // a duplicate label is recorded in created_.
  if (create_window_error) return std::unexpected(*create_window_error);
  if (windows_.contains(spec.label)) return std::unexpected("a window labelled " + spec.label + " already exists");
  windows_.emplace(spec.label, std::move(on_close_request));
  created_.push_back(spec);
  return {};
}

void RecordingShell::focus_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (windows_.contains(label)) focused_.push_back(label);
}

void RecordingShell::request_close(const std::string& label) {
  platform::CloseRequestHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // Copied, so that it stays valid if the window is removed once the lock is released.
    handler = it->second;
  }
  // The handler runs without the lock, as the real shell runs it on its main loop.
  if (handler && !handler()) return;
  // Reached when the handler agreed or there was none; a handler that returns false keeps the
  // window open. Erasing by label does no harm if the window has gone meanwhile.
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

void RecordingShell::hide_windows() {
  std::lock_guard lock(mutex_);
  // Only the flag changes: hidden windows still count as open.
  windows_hidden_ = true;
}

bool RecordingShell::navigate(const std::string& label, const std::string& url) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return false;
  // Recorded even when accept_navigation makes the call fail, so a test can see refused attempts.
  // A label without a window leaves no trace.
  navigations_.emplace_back(label, url);
  return accept_navigation;
}

bool RecordingShell::eval(const std::string& label, const std::string& script) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return false;
  scripts_.emplace_back(label, script);
  return true;
}

void RecordingShell::emit(const std::string& label, const std::string& event, const std::string& json) {
  std::lock_guard lock(mutex_);
  // Unlike navigate and eval, this records events for labels without a window too.
  emitted_.push_back({label, event, json});
}

std::expected<void, std::string> RecordingShell::set_app_menu(const platform::Submenu& extra) {
  std::lock_guard lock(mutex_);
  menus_.push_back(extra);
  return {};
}

void RecordingShell::set_menu_handler(platform::MenuHandler handler) {
  std::lock_guard lock(mutex_);
  menu_handler_ = std::move(handler);
}

void RecordingShell::set_command_handler(platform::CommandHandler handler) {
  std::lock_guard lock(mutex_);
  command_handler_ = std::move(handler);
}

std::expected<std::filesystem::path, std::string> RecordingShell::resource_dir() {
  std::lock_guard lock(mutex_);
  return resource_dir_result;
}

std::expected<std::filesystem::path, std::string> RecordingShell::app_data_dir() {
  std::lock_guard lock(mutex_);
  return app_data_dir_result;
}

std::expected<std::filesystem::path, std::string> RecordingShell::app_local_data_dir() {
  std::lock_guard lock(mutex_);
  return local_data_dir_result;
}

void RecordingShell::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
}

void RecordingShell::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // Shares one queue with post, so tasks and main-loop work keep their common order.
  queue_.push_back(std::move(task));
}

void RecordingShell::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  timer_delays_.push_back(delay);
  // The due time is absolute on the simulated clock: a delay of 50 ms set at 100 ms is due at 150
  // ms. The delay itself stays in timer_delays_ after the timer has run.
  timers_.push_back({now_ + delay, std::move(task)});
}

// The exception leaves through run_until_idle when queued work calls this. That work was already
// taken off the queue, so a later run goes on with the next item.
void RecordingShell::restart() { throw ProcessEnded{0, true}; }

void RecordingShell::hand_over(const std::vector<std::string>&) { throw ProcessEnded{0, true}; }

void RecordingShell::cleanup_before_exit() {
  std::lock_guard lock(mutex_);
  ++cleanups_;
}

void RecordingShell::exit_process(int status) { throw ProcessEnded{status, false}; }

// Takes out one piece of work and returns it for the caller to run without the lock. Queued work
// goes before any timer, even one long due.
std::optional<std::function<void()>> RecordingShell::next_due() {
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) {
    auto work = std::move(queue_.front());
    queue_.erase(queue_.begin());
    return work;
  }
  // Of timers due at the same time, min_element finds the first, so they run in the order they
  // were set. That relies on timers_ keeping its order when one is erased.
  auto due = std::min_element(timers_.begin(), timers_.end(),
                              [](const Timer& a, const Timer& b) { return a.due < b.due; });
  if (due == timers_.end() || due->due > now_) return std::nullopt;
  auto task = std::move(due->task);
  timers_.erase(due);
  return task;
}

void RecordingShell::run_until_idle() {
  while (auto work = next_due()) (*work)();
}

void RecordingShell::advance(std::chrono::milliseconds duration) {
  {
    std::lock_guard lock(mutex_);
    // The clock jumps to its final time before anything runs. With advance(100) from 0, a timer
    // due at 30 that sets another 30 ms timer gets one due at 130, which does not run in this
    // call.
    now_ += duration;
  }
  run_until_idle();
}

void RecordingShell::start_tasks_on_threads() {
  std::lock_guard lock(mutex_);
  // A task that calls the shell at once waits until this loop has released the lock. From here on,
  // tasks run at the same time as the test, in no fixed order.
  for (auto& task : queue_) threads_.emplace_back(std::move(task));
  queue_.clear();
}

std::size_t RecordingShell::queued() const {
  std::lock_guard lock(mutex_);
  // A timer counts from the moment its due time equals the clock, the same limit as in next_due.
  return queue_.size() + static_cast<std::size_t>(std::count_if(
                             timers_.begin(), timers_.end(), [&](const Timer& timer) { return timer.due <= now_; }));
}

void RecordingShell::choose_menu_item(const std::string& id) {
  platform::MenuHandler handler;
  {
    std::lock_guard lock(mutex_);
    // The copy lets the handler run without the lock, and even set a new handler meanwhile.
    handler = menu_handler_;
  }
  if (handler) handler(id);
}

std::string RecordingShell::call_command(const std::string& window, const std::string& command) {
  platform::CommandHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = command_handler_;
  }
  // Without a handler the page gets an empty string.
  return handler ? handler({window, command}) : std::string();
}

// The return value is copied before the lock is released, so the caller gets a consistent snapshot
// that later calls do not change.
template <class T>
static T copy_locked(std::mutex& mutex, const T& value) {
  std::lock_guard lock(mutex);
  return value;
}

std::vector<platform::WindowSpec> RecordingShell::created() const { return copy_locked(mutex_, created_); }
std::vector<std::string> RecordingShell::focused() const { return copy_locked(mutex_, focused_); }
std::vector<std::pair<std::string, std::string>> RecordingShell::navigations() const {
  return copy_locked(mutex_, navigations_);
}
std::vector<std::pair<std::string, std::string>> RecordingShell::scripts() const {
  return copy_locked(mutex_, scripts_);
}
std::vector<RecordingShell::Emitted> RecordingShell::emitted() const { return copy_locked(mutex_, emitted_); }
std::vector<platform::Submenu> RecordingShell::menus() const { return copy_locked(mutex_, menus_); }
std::vector<std::chrono::milliseconds> RecordingShell::timers() const { return copy_locked(mutex_, timer_delays_); }
int RecordingShell::cleanups() const { return copy_locked(mutex_, cleanups_); }

bool RecordingShell::windows_hidden() const { return copy_locked(mutex_, windows_hidden_); }

std::vector<std::string> RecordingShell::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  // The map is ordered, so the labels come out sorted and not in the order of creation.
  for (const auto& [label, handler] : windows_) labels.push_back(label);
  return labels;
}

platform::WindowSpec main_window_spec() { return make_config().value().main_window; }

}  // namespace tsy::testing
