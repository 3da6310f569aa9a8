#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/unique_handle.h"
#include "platform/windows_text.h"
#include "release/password.h"

namespace tsy::release::detail {
namespace {

using platform::UniqueHandle;

// The console input's mode from before echo went off, for the Ctrl+C handler, which the
// system runs on a thread of its own.
struct SavedMode {
  std::mutex lock;
  HANDLE input = nullptr;  // null: nothing to restore
  DWORD mode = 0;
};

SavedMode& saved_mode() {
  static SavedMode saved;
  return saved;
}

BOOL WINAPI restore_on_break(DWORD) {
  SavedMode& saved = saved_mode();
  const std::lock_guard hold(saved.lock);
  if (saved.input != nullptr) ::SetConsoleMode(saved.input, saved.mode);
  // Not handled: the program ends as it would without the prompt.
  return FALSE;
}

// Echo off while it lives, and the console's mode set back when it goes or when Ctrl+C,
// Ctrl+Break or closing the console ends the program first. The console's mode is shared
// with the shell that started this program, which would otherwise go on without echo.
class EchoOff {
 public:
  EchoOff(HANDLE input, DWORD mode) : input_(input), mode_(mode) {
    {
      SavedMode& saved = saved_mode();
      const std::lock_guard hold(saved.lock);
      saved.input = input_;
      saved.mode = mode_;
    }
    ::SetConsoleCtrlHandler(restore_on_break, TRUE);
    // Line input stays on: without it the console gives single keys and does no editing.
    ::SetConsoleMode(input_, (mode_ | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  ~EchoOff() {
    {
      SavedMode& saved = saved_mode();
      const std::lock_guard hold(saved.lock);
      ::SetConsoleMode(input_, mode_);
      saved.input = nullptr;
    }
    ::SetConsoleCtrlHandler(restore_on_break, FALSE);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  HANDLE input_;
  DWORD mode_;
};

// ReadConsoleW has no time-out: once `bound` has passed, this types Enter into the console,
// which ends the line being read, and says so through expired().
class ReadBound {
 public:
  ReadBound(HANDLE input, std::chrono::milliseconds bound)
      : thread_([this, input, bound] {
          std::unique_lock hold(lock_);
          if (changed_.wait_for(hold, bound, [this] { return done_; })) return;
          expired_ = true;
          INPUT_RECORD enter[2] = {};
          for (int i = 0; i < 2; ++i) {
            enter[i].EventType = KEY_EVENT;
            enter[i].Event.KeyEvent.bKeyDown = i == 0;
            enter[i].Event.KeyEvent.wRepeatCount = 1;
            enter[i].Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
            enter[i].Event.KeyEvent.uChar.UnicodeChar = L'\r';
          }
          DWORD written = 0;
          ::WriteConsoleInputW(input, enter, 2, &written);
        }) {}
  ~ReadBound() {
    {
      const std::lock_guard hold(lock_);
      done_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }
  ReadBound(const ReadBound&) = delete;
  ReadBound& operator=(const ReadBound&) = delete;

  bool expired() {
    const std::lock_guard hold(lock_);
    return expired_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
  bool expired_ = false;
  std::thread thread_;  // last: it uses the members above
};

void write_console(HANDLE output, std::string_view text) {
  const std::wstring wide = platform::widen(text);
  DWORD written = 0;
  ::WriteConsoleW(output, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

// One line as the console's line input gives it, without its "\r\n".
std::expected<std::string, std::string> read_line(HANDLE input) {
  std::wstring line;
  wchar_t buffer[256];
  while (!line.ends_with(L'\n')) {
    DWORD count = 0;
    if (!::ReadConsoleW(input, buffer, static_cast<DWORD>(std::size(buffer)), &count, nullptr) || count == 0) {
      ::SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
      return std::unexpected(std::string("the console closed while asking for the password"));
    }
    line.append(buffer, count);
  }
  ::SecureZeroMemory(buffer, sizeof buffer);
  const size_t end = line.find_last_not_of(L"\r\n") + 1;
  std::string text = platform::narrow(std::wstring_view(line).substr(0, end));
  ::SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
  return text;
}

std::expected<std::string, std::string> ask(HANDLE input, HANDLE output, DWORD mode, std::string_view prompt) {
  std::expected<std::string, std::string> answer;
  bool expired = false;
  {
    // The prompt shows once echo is off: what is typed after it never shows.
    const EchoOff quiet(input, mode);
    write_console(output, prompt);
    ReadBound bound(input, kTypingBound);
    answer = read_line(input);
    expired = bound.expired();
  }
  write_console(output, "\r\n");
  if (expired) return std::unexpected(std::string(kNotTyped));
  return answer;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> ask_terminal(std::span<const std::string_view> prompts) {
  const UniqueHandle input(::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
  const UniqueHandle output(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  DWORD mode = 0;
  // A handle may open where no console answers to it.
  if (!input || !output || !::GetConsoleMode(input.get(), &mode)) return std::unexpected(std::string(kNoTerminal));
  std::vector<std::string> answers;
  for (const auto prompt : prompts) {
    auto answer = ask(input.get(), output.get(), mode, prompt);
    if (!answer) return std::unexpected(answer.error());
    answers.push_back(std::move(*answer));
  }
  return answers;
}

}  // namespace tsy::release::detail
