/*
 * Appends timestamped lines through one shared file handle, taking the time from the performance
 * counter.
 */
#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/startup_timeline.h"
#include "platform/windows_text.h"

namespace tsy::platform {
namespace {

// Opened once and never closed: marks may come until the process ends.
HANDLE timeline_file() {
  static const HANDLE file = [] {
    wchar_t path[32768];
    const DWORD size = ::GetEnvironmentVariableW(L"TSY_STARTUP_TIMELINE", path, std::size(path));
    // 0 means unset or empty. For a value that does not fit, the call returns the size it needs,
    // which is larger than the buffer.
    if (size == 0 || size >= std::size(path)) return INVALID_HANDLE_VALUE;
    // With append access alone, each write goes to the end of the file. The share modes let others
    // read, write or delete it meanwhile.
    return ::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }();
  return file;
}

}  // namespace

bool startup_timeline_enabled() { return timeline_file() != INVALID_HANDLE_VALUE; }

void mark_startup(std::string_view point) {
  const HANDLE file = timeline_file();
  if (file == INVALID_HANDLE_VALUE) return;
  LARGE_INTEGER counter, frequency;
  ::QueryPerformanceCounter(&counter);
  ::QueryPerformanceFrequency(&frequency);
  const auto ticks = static_cast<std::uint64_t>(counter.QuadPart), per_second = static_cast<std::uint64_t>(frequency.QuadPart);
  // Whole seconds and the remainder are converted apart, because all ticks times 1'000'000'000
  // would soon overflow 64 bits. At 10'000'000 ticks a second, 25'000'000 ticks give 2 s plus
  // 500'000'000 ns.
  const std::uint64_t ns = ticks / per_second * 1'000'000'000u + ticks % per_second * 1'000'000'000u / per_second;
  std::string line(point);
  line += ' ';
  line += std::to_string(ns);
  line += '\n';
  DWORD written = 0;
  ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace tsy::platform
