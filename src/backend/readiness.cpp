#include "backend/readiness.h"

#include "app/event_log.h"
#include "util/text_form.h"
#include "util/url.h"

namespace tsy::backend {
namespace {

template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};

constexpr std::string_view kAnnouncePrefix = "tsy web:";

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

size_t sequence_length(char lead) {
  auto byte = static_cast<unsigned char>(lead);
  return byte < 0xC0 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
}

// The code point of one UTF-8 sequence. A malformed one reads as U+FFFD, which is no
// white space, so trimming stops there.
char32_t decode(std::string_view sequence) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(sequence[i]); };
  if (sequence.size() != sequence_length(sequence[0])) return U'\uFFFD';
  for (size_t i = 1; i < sequence.size(); ++i) {
    if (!is_continuation(sequence[i])) return U'\uFFFD';
  }
  switch (sequence.size()) {
    case 1: return byte(0) < 0x80 ? byte(0) : U'\uFFFD';
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return U'\uFFFD';  // no white space lies beyond the basic plane
  }
}

std::string_view first_sequence(std::string_view text) { return text.substr(0, sequence_length(text[0])); }

std::string_view last_sequence(std::string_view text) {
  size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && is_continuation(text[start])) --start;
  return text.substr(start);
}

const std::string& main_window(const platform::App& app) { return app->config().main_window.label; }

void handle_announcement(const platform::App& app, const std::string& address) {
  auto served = backend_record(app)->transition(Served{address});
  if (!served) {
    log_event("backend", "ready", "rejected: " + served.error());
    return;
  }
  log_event("backend", "ready", address);
  if (!app->has_window(main_window(app))) {
    log_event("window", "navigate", "main window not found");
    return;
  }
  auto url = Url::parse(address);
  if (!url) {
    log_event("window", "navigate", "invalid url " + address + ": " + url.error());
    return;
  }
  bool accepted = app->navigate(main_window(app), url->href());
  log_event("window", "navigate", address + (accepted ? " ok=true" : " ok=false"));
}

void handle_output(const platform::App& app, OutputTail& tail, std::string_view bytes) {
  std::string text = utf8_lossy(bytes);
  for (std::string_view line : split_lines(text)) {
    if (auto address = announced_address(line)) {
      handle_announcement(app, std::string(*address));
    } else if (!trim_white_space(line).empty()) {
      tail.push(std::string(line));
    }
  }
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    std::string_view first = first_sequence(text);
    if (!is_white_space(decode(first))) break;
    text.remove_prefix(first.size());
  }
  while (!text.empty()) {
    std::string_view last = last_sequence(text);
    if (!is_white_space(decode(last))) break;
    text.remove_suffix(last.size());
  }
  return text;
}

std::optional<std::string_view> announced_address(std::string_view line) {
  std::string_view trimmed = trim_white_space(line);
  if (!trimmed.starts_with(kAnnouncePrefix)) return std::nullopt;
  std::string_view address = trim_white_space(trimmed.substr(kAnnouncePrefix.size()));
  if (!address.starts_with("http://") && !address.starts_with("https://")) return std::nullopt;
  return address;
}

std::vector<std::string_view> split_lines(std::string_view payload) {
  std::vector<std::string_view> lines;
  while (!payload.empty()) {
    size_t end = payload.find('\n');
    std::string_view line = payload.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    payload.remove_prefix(end == std::string_view::npos ? payload.size() : end + 1);
  }
  return lines;
}

OutputTail::OutputTail() { lines_.reserve(kCapacity); }

void OutputTail::push(std::string line) {
  if (lines_.size() < kCapacity) {
    lines_.push_back(std::move(line));
    return;
  }
  lines_[oldest_] = std::move(line);
  oldest_ = (oldest_ + 1) % kCapacity;
}

std::string OutputTail::joined() const {
  std::string text;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) text += '\n';
    text += lines_[(oldest_ + i) % lines_.size()];
  }
  return text;
}

std::string exit_reason(const platform::Terminated& terminated, const OutputTail& tail) {
  return "sidecar exited code=" + debug_optional<std::int32_t>(terminated.code) +
         " signal=" + debug_optional<std::int32_t>(terminated.signal) +
         "\n" + tail.joined();
}

std::shared_ptr<Backend> backend_record(const platform::App& app) {
  if (auto backend = app->state<Backend>()) return backend;
  return app->manage(std::make_shared<Backend>());
}

void watch_output(const platform::App& app, platform::OutputReceiver output) {
  OutputTail tail;
  while (auto event = output.recv()) {
    std::visit(Overloaded{
                   [&](const platform::Stdout& out) { handle_output(app, tail, out.bytes); },
                   [&](const platform::Stderr& err) { handle_output(app, tail, err.bytes); },
                   [](const platform::ReadError&) {},
                   [&](const platform::Terminated& terminated) { report_crash(app, exit_reason(terminated, tail)); },
               },
               *event);
  }
}

void startup_watchdog(const platform::App& app) {
  app->sleep(kStartupTimeout);
  auto state = backend_record(app)->snapshot();
  if (state && std::holds_alternative<Starting>(*state)) {
    report_crash(app, "startup timed out (still not listening after " + std::to_string(kStartupTimeout.count()) +
                          "s). The backend process is alive but never announced an address.");
  }
}

void report_crash(const platform::App& app, const std::string& reason) {
  log_event("backend", "crashed", reason);
  if (auto failed = backend_record(app)->transition(Crashed{reason}); !failed) {
    log_event("backend", "crashed", "rejected by the state machine: " + failed.error());
    return;
  }
  show_failure(app, reason);
}

void show_failure(const platform::App& app, const std::string& text) {
  if (!app->has_window(main_window(app))) return;
  // The literal cannot fail to encode: invalid UTF-8 is replaced, never refused. The
  // evaluation's result is of no interest.
  app->eval(main_window(app), "window.tsyFailed && window.tsyFailed(" + json_string_literal(text) + ")");
}

}  // namespace tsy::backend
