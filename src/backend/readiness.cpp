/*
 * Turns the runtime's output and exit into state transitions, log records and messages in the main
 * window. watch_output blocks on the event stream and splits output into lines: an announcement
 * moves the backend to Served and navigates the window, and other non-blank lines go into a tail
 * that later explains an exit. An exit and an overdue start both end in report_crash. The state
 * machine arbitrates: a transition it refuses is logged and leaves the window as it is.
 */
#include "backend/readiness.h"

#include "platform/startup_timeline.h"
#include "util/lines.h"
#include "util/overloaded.h"
#include "util/text_form.h"
#include "util/url.h"

namespace tsy::backend {
namespace {

constexpr std::string_view kAnnouncePrefix = "tsy web:";

void handle_announcement(const Supervisor& supervisor, const std::string& address) {
  platform::mark_startup("announce-read");
  // The transition comes before the navigation, so an address the state machine refuses never
  // reaches the window.
  auto served = supervisor.backend.transition(Served{address});
  if (!served) {
    supervisor.log.record("backend", "ready", "rejected: " + served.error());
    return;
  }
  supervisor.log.record("backend", "ready", address);
  if (!supervisor.shell.has_window(supervisor.main_window)) {
    supervisor.log.record("window", "navigate", "main window not found");
    return;
  }
  // The backend is already Served at this point: an address that does not parse is only logged and
  // the window stays where it is.
  auto url = Url::parse(address);
  if (!url) {
    supervisor.log.record("window", "navigate", "invalid url " + address + ": " + url.error());
    return;
  }
  bool accepted = supervisor.shell.navigate(supervisor.main_window, url->href());
  supervisor.log.record("window", "navigate", address + (accepted ? " ok=true" : " ok=false"));
}

// Serves stdout and stderr alike, so an announcement counts on either, and the tail holds both in
// order of arrival. Announcement lines do not enter the tail, even when the transition is refused.
void handle_output(const Supervisor& supervisor, OutputTail& tail, std::string_view bytes) {
  std::string text = utf8_lossy(bytes);
  for (std::string_view line : split_lines(text)) {
    if (auto address = announced_address(line)) {
      handle_announcement(supervisor, std::string(*address));
    } else if (!trim_white_space(line).empty()) {
      tail.push(std::string(line));
    }
  }
}

}  // namespace

// The result is a view into `line` and lives no longer than its buffer. The scheme test is
// case-sensitive, and "tsy web: ready" gives nullopt because "ready" has no scheme.
std::optional<std::string_view> announced_address(std::string_view line) {
  std::string_view trimmed = trim_white_space(line);
  if (!trimmed.starts_with(kAnnouncePrefix)) return std::nullopt;
  std::string_view address = trim_white_space(trimmed.substr(kAnnouncePrefix.size()));
  if (!address.starts_with("http://") && !address.starts_with("https://")) return std::nullopt;
  return address;
}

OutputTail::OutputTail() { lines_.reserve(kCapacity); }

void OutputTail::push(std::string line) {
  if (lines_.size() < kCapacity) {
    lines_.push_back(std::move(line));
    return;
  }
  // The tail is full, so the oldest slot is reused: the 41st line overwrites slot 0 and moves
  // oldest_ to 1, and after slot 39 it wraps to 0.
  lines_[oldest_] = std::move(line);
  oldest_ = (oldest_ + 1) % kCapacity;
}

std::string OutputTail::joined() const {
  std::string text;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) text += '\n';
    // Until the tail is full oldest_ is 0 and this is plain order; after 41 pushes it reads slots
    // 1 to 39, then 0. With no lines the loop does not run, so the modulus is never zero.
    text += lines_[(oldest_ + i) % lines_.size()];
  }
  return text;
}

std::string exit_reason(const platform::Terminated& terminated, const OutputTail& tail) {
  return "sidecar exited code=" + debug_optional<std::int32_t>(terminated.code) +
         " signal=" + debug_optional<std::int32_t>(terminated.signal) +
         "\n" + tail.joined();
}

void watch_output(const Supervisor& supervisor, platform::OutputReceiver output) {
  OutputTail tail;
  while (auto event = output.recv()) {
    std::visit(Overloaded{
                   [&](const platform::Stdout& out) { handle_output(supervisor, tail, out.bytes); },
                   [&](const platform::Stderr& err) { handle_output(supervisor, tail, err.bytes); },
                   [](const platform::ReadError&) {},
                   [&](const platform::Terminated& terminated) {
                     // The reason holds just the lines received before this event. The loop goes
                     // on afterwards, until recv gives nothing more.
                     report_crash(supervisor, exit_reason(terminated, tail));
                   },
               },
               *event);
  }
}

void startup_watchdog(const Supervisor& supervisor) {
  auto state = supervisor.backend.snapshot();
  if (state && std::holds_alternative<Starting>(*state)) {
    report_crash(supervisor, "startup timed out (still not listening after " +
                                 std::to_string(kStartupTimeout.count()) +
                                 "s). The backend process is alive but never announced an address.");
  }
}

// The reason is logged before the transition is tried, so it is on record even when the crash is
// refused.
void report_crash(const Supervisor& supervisor, const std::string& reason) {
  supervisor.log.record("backend", "crashed", reason);
  if (auto failed = supervisor.backend.transition(Crashed{reason}); !failed) {
    supervisor.log.record("backend", "crashed", "rejected by the state machine: " + failed.error());
    return;
  }
  show_failure(supervisor, reason);
}

// Encoding the text as a JSON string lets quotes and line breaks pass as one script argument. The
// `window.tsyFailed &&` guard makes the call do nothing on a page that does not define the
// function.
void show_failure(const Supervisor& supervisor, const std::string& text) {
  if (!supervisor.shell.has_window(supervisor.main_window)) return;
  // The literal cannot fail to encode: invalid UTF-8 is replaced, never refused. The
  // evaluation's result is of no interest.
  supervisor.shell.eval(supervisor.main_window,
                        "window.tsyFailed && window.tsyFailed(" + json_string_literal(text) + ")");
}

}  // namespace tsy::backend
