#include "platform/win32/single_instance.h"

#include <chrono>

namespace tsy::platform::win32 {

SingleInstance::SingleInstance(std::wstring identifier, HWND message_window, const wchar_t* window_class,
                               UINT second_launch)
    : identifier_(std::move(identifier)),
      message_window_(message_window),
      window_class_(window_class),
      second_launch_(second_launch) {}

SingleInstance::Outcome SingleInstance::become() {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (take()) return Outcome::Instance;
    if (HWND running = ::FindWindowExW(HWND_MESSAGE, nullptr, window_class_, identifier_.c_str())) {
      DWORD process = 0;
      ::GetWindowThreadProcessId(running, &process);
      ::AllowSetForegroundWindow(process);
      ::PostMessageW(running, second_launch_, 0, 0);
      return Outcome::HandedOver;
    }
    if (Clock::now() >= deadline) return Outcome::NoAnswer;
    ::Sleep(50);
  }
}

// Whether this start is the instance: the named mutex is new. A handle to the existing one
// is not kept, or it would keep the mutex after its first owner has ended.
bool SingleInstance::take() {
  UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, (L"Local\\" + identifier_).c_str()));
  if (!mutex || ::GetLastError() == ERROR_ALREADY_EXISTS) return false;
  mutex_ = std::move(mutex);
  ::SetWindowTextW(message_window_, identifier_.c_str());
  return true;
}

void SingleInstance::release() {
  ::SetWindowTextW(message_window_, L"");
  mutex_.reset();
}

}  // namespace tsy::platform::win32
