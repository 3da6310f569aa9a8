/*
 * Supplies a missing DLL's path and builds the expected error from the system's message at run
 * time.
 */
#include <windows.h>

#include "missing_module.h"
#include "platform/windows_text.h"

namespace tsy::update {

const std::filesystem::path kMissingModule = L"C:\\nonexistent\\tsy-update-client.dll";
const std::string kMissingModuleError =
    "C:\\nonexistent\\tsy-update-client.dll: " + platform::windows_message(ERROR_MOD_NOT_FOUND);

}  // namespace tsy::update
