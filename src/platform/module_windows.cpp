/*
 * Loads a DLL and looks up one exported symbol in it, turning a failure of either step into a text
 * that starts with the file's path.
 */
#include <windows.h>

#include "platform/module.h"
#include "platform/windows_text.h"

namespace tsy::platform {

std::expected<void*, std::string> load_module_symbol(const std::filesystem::path& file, const char* symbol) {
  // Dependencies are searched beside the module, never in the working directory.
  HMODULE module = ::LoadLibraryExW(file.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr) {
    return std::unexpected(narrow(file.wstring()) + ": " + windows_message(::GetLastError(), narrow(file.filename().wstring())));
  }
  FARPROC address = ::GetProcAddress(module, symbol);
  if (address == nullptr) {
    return std::unexpected(narrow(file.wstring()) + ": " + symbol + ": " + windows_message(::GetLastError()));
  }
  // No FreeLibrary matches the load, which keeps this address valid until the process ends.
  return reinterpret_cast<void*>(address);
}

}  // namespace tsy::platform
