/*
 * Carries a child's output from the thread that reads it to the one that handles it, cutting raw
 * bytes into lines on the way. LineCutter gathers pieces in partial_ and sends finished lines into
 * an OutputChannel, a bounded queue under one mutex, from whose front OutputReceiver takes them.
 * Two flags end the exchange: sender_gone lets the reader empty the queue and stop, receiver_gone
 * frees a sender waiting for room. Command collects what a spawn needs.
 */
#include "platform/process.h"

#include "platform/process_output.h"

namespace tsy::platform {

void OutputChannel::send(OutputEvent event) {
  std::unique_lock lock(mutex);
  // A receiver that goes away also ends the wait, as nobody would make room any more; the event is
  // then dropped.
  room.wait(lock, [&] { return events.size() < kCapacity || receiver_gone; });
  if (receiver_gone) return;
  events.push_back(std::move(event));
  changed.notify_one();
}

void OutputChannel::finish() {
  std::lock_guard lock(mutex);
  sender_gone = true;
  changed.notify_one();
}

OutputReceiver::OutputReceiver(std::shared_ptr<OutputChannel> channel) : channel_(std::move(channel)) {}

OutputReceiver::~OutputReceiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_gone = true;
  channel_->events.clear();
  channel_->room.notify_one();
}

std::optional<OutputEvent> OutputReceiver::recv() {
  std::unique_lock lock(channel_->mutex);
  channel_->changed.wait(lock, [&] { return !channel_->events.empty() || channel_->sender_gone; });
  // Empty after the wait means the sender has finished; events queued before that are handed out
  // first.
  if (channel_->events.empty()) return std::nullopt;
  OutputEvent event = std::move(channel_->events.front());
  channel_->events.pop_front();
  channel_->room.notify_one();
  return event;
}

namespace {

// The most of one line that is kept; the rest of the line is counted, not kept.
constexpr size_t kLineCap = 8192;

// How many bytes at the end of `text` are the start of a UTF-8 character that does not
// fit in it.
size_t incomplete_character(std::string_view text) {
  size_t start = text.size();
  while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  if (start == 0) return 0;
  auto lead = static_cast<unsigned char>(text[--start]);
  // For a text ending in E2 82 the lead E2 asks for 3 bytes and 2 are present, so 2 is returned; a
  // final AC would make it 0.
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  size_t present = text.size() - start;
  return present < length ? present : 0;
}

}  // namespace

void LineCutter::feed(std::string_view data, OutputChannel& channel) {
  for (size_t end; (end = data.find('\n')) != std::string_view::npos; data.remove_prefix(end + 1)) {
    keep(data.substr(0, end));
    send(end_line("\n"), channel);
  }
  keep(data);
}

void LineCutter::finish(OutputChannel& channel) {
  if (!partial_.empty() || cut_) send(end_line(""), channel);
}

void LineCutter::keep(std::string_view text) {
  if (cut_) {
    // Nothing more is appended even where dropping a broken character left room, or the kept text
    // would have a gap.
    cut_ += text.size();
    return;
  }
  size_t room = kLineCap - partial_.size();
  partial_.append(text.substr(0, room));
  if (text.size() <= room) return;
  // Only whole characters are kept, so the kept text stays valid where the line was.
  size_t broken = incomplete_character(partial_);
  partial_.resize(partial_.size() - broken);
  // With 8190 bytes kept and 5 arriving, the first 2 of them starting a 3-byte character, room and
  // broken are both 2: 8190 stay and 5 count as cut.
  cut_ = text.size() - room + broken;
}

std::string LineCutter::end_line(std::string_view line_feed) {
  std::string line = std::exchange(partial_, {});
  if (std::uint64_t cut = std::exchange(cut_, 0)) line += " [… " + std::to_string(cut) + " bytes cut]";
  line += line_feed;
  return line;
}

void LineCutter::send(std::string bytes, OutputChannel& channel) const {
  if (is_stdout_) {
    channel.send(Stdout{std::move(bytes)});
  } else {
    channel.send(Stderr{std::move(bytes)});
  }
}

std::string executable_file_name(std::string_view name, bool windows) {
  std::string file(name);
  if (windows && !file.ends_with(".exe")) file += ".exe";
  return file;
}

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

}  // namespace

Command::Command(const std::filesystem::path& dir, std::string_view name)
    : program_(dir / executable_file_name(name, kWindows)) {}

Command& Command::env(std::string name, std::string value) {
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::args(std::vector<std::string> values) {
  for (auto& value : values) args_.push_back(std::move(value));
  return *this;
}

}  // namespace tsy::platform
