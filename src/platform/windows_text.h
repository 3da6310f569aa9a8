// Text at the edge of the Win32 API: the program keeps UTF-8 inside and converts only
// where a call takes or gives UTF-16. Windows builds only.
#pragma once

#include <windows.h>

#include <filesystem>
#include <cstdio>
#include <string>
#include <string_view>

namespace tsy::platform {

// Invalid UTF-8 becomes U+FFFD, as the system's own conversion does.
inline std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Unpaired surrogates become U+FFFD.
inline std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

// The system's message for a Win32 error code, without its final line break, and the code
// as the update client's I/O errors show it: "Access is denied. (os error 5)".
inline std::string windows_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length ? narrow(std::wstring_view(buffer, length)) : "error " + std::to_string(code);
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The same for a call about one file or program, named where the system's text has its place
// ("%1 is not a valid Win32 application.").
inline std::string windows_message(DWORD code, std::string_view subject) {
  std::string text = windows_message(code);
  for (std::size_t at = text.find("%1"); at != std::string::npos; at = text.find("%1", at + subject.size())) {
    text.replace(at, 2, subject);
  }
  return text;
}

inline std::string windows_error_text(DWORD code) {
  return windows_message(code) + " (os error " + std::to_string(code) + ")";
}

// The same for a failed COM call's result.
inline std::string hresult_text(HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  return windows_message(static_cast<DWORD>(result)) + " (HRESULT " + code + ")";
}

}  // namespace tsy::platform
