#include <windows.h>

#include "platform/windows_text.h"
#include "platform_forms.h"

namespace tsy::testing {
namespace {

bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace

bool stop_request_delivered() { return !under_wine(); }

platform::Terminated killed_exit() { return {.code = 1, .signal = std::nullopt}; }

// A break that nothing handles ends a program with STATUS_CONTROL_C_EXIT.
platform::Terminated stopped_exit() {
  return {.code = stop_request_delivered() ? static_cast<std::int32_t>(0xC000013A) : 1, .signal = std::nullopt};
}

std::string stopped_reason() {
  return "sidecar exited code=Some(" + std::to_string(*stopped_exit().code) + ") signal=None\n";
}

// The exception code 0xC0000005 as a signed 32-bit number.
AbnormalEnd abnormal_end() {
  return {"an access violation", "stdout dying\ncrash\n", "sidecar exited code=Some(-1073741819) signal=None\ndying"};
}

// The Job Object holds the tree; no process does.
std::vector<std::pair<std::string, int>> tree_holders(int) { return {}; }

const char* const kNoNamespaceSwitch = "";

const std::string kNoSuchProgram = platform::windows_message(ERROR_FILE_NOT_FOUND);
const std::string kNoSuchFolder = platform::windows_message(ERROR_PATH_NOT_FOUND);
// Windows opens no folder as a file.
const std::string kFolderReadAsFile = platform::windows_message(ERROR_ACCESS_DENIED);

}  // namespace tsy::testing
