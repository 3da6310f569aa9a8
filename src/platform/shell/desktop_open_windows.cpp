#include "platform/shell/desktop_open.h"

#include <windows.h>

// After windows.h.
#include <shellapi.h>
#include <shlobj.h>

#include "platform/windows_text.h"

namespace tsy::platform {

std::expected<void, std::string> open_with_desktop(const std::filesystem::path& file) {
  // The shell's verbs may use COM; a background task has not set it up.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  const bool opened = ::ShellExecuteExW(&info);
  // No program for the type is told by the result code (Wine's last error says otherwise).
  const DWORD error = !opened && reinterpret_cast<INT_PTR>(info.hInstApp) == SE_ERR_NOASSOC
                          ? ERROR_NO_ASSOCIATION
                          : ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (opened) return {};
  return std::unexpected(windows_error_text(error));
}

std::expected<FolderShown, std::string> show_in_file_manager(const std::filesystem::path& file) {
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  PIDLIST_ABSOLUTE item = nullptr;
  HRESULT result = ::SHParseDisplayName(file.c_str(), nullptr, &item, 0, nullptr);
  if (SUCCEEDED(result)) {
    // One absolute item and no children: its folder opens with the item selected. S_OK
    // alone says it did (Wine's stub answers S_FALSE).
    result = ::SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
    ::CoTaskMemFree(item);
  }
  std::expected<FolderShown, std::string> shown = FolderShown::FileSelected;
  if (result != S_OK) {
    auto opened = open_with_desktop(file.parent_path());
    if (opened) {
      shown = FolderShown::FolderOpened;
    } else {
      shown = std::unexpected(hresult_text(result) + "; opening the folder: " + opened.error());
    }
  }
  if (SUCCEEDED(com)) ::CoUninitialize();
  return shown;
}

}  // namespace tsy::platform
