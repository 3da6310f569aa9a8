// One instance per session: the first start owns a named mutex and names its message window
// after the program; a later start finds that window, lets it take the foreground, tells it
// and ends. Windows builds only.
#pragma once

#include <windows.h>

#include <string>

#include "platform/unique_handle.h"

namespace tsy::platform::win32 {

class SingleInstance {
 public:
  // `message_window`, of class `window_class`, is this start's; a later start posts
  // `second_launch` to the instance's.
  SingleInstance(std::wstring identifier, HWND message_window, const wchar_t* window_class,
                 UINT second_launch);

  enum class Outcome { Instance, HandedOver, NoAnswer };
  // Becomes the instance, or hands this launch to the running one. The running one may not
  // have named its window yet, or be ending: its mutex then goes with it, and this start
  // takes its place. Looks for up to 5 s.
  Outcome become();
  // The restart's program must find the instance free, or it would hand itself to this
  // ending process.
  void release();

 private:
  bool take();

  const std::wstring identifier_;
  const HWND message_window_;
  const wchar_t* const window_class_;
  const UINT second_launch_;
  UniqueHandle mutex_;
};

}  // namespace tsy::platform::win32
