/*
 * Starts a program with CreateProcessW, its standard streams bound to inheritable files in a
 * temporary folder, and waits for the process handle. The environment and the arguments are first
 * turned into the single UTF-16 block and command line that the call takes. Output is read from
 * the files once the process has ended, so no pipe has to be drained while waiting.
 */
#include <windows.h>

#include <map>
#include <stdexcept>

#include "platform/command_line.h"
#include "platform/unique_handle.h"
#include "platform/windows_text.h"
#include "run_program.h"
#include "temp_dir.h"

namespace tsy::testing {
namespace {

using platform::UniqueHandle;

// Three minutes: the slowest case derives two scrypt keys on a loaded machine.
constexpr DWORD kTimeoutMs = 180'000;

// Names of environment variables compare without case on Windows.
struct NoCase {
  // Only a strict "less than" counts, so Path and PATH are equivalent keys and a change to one
  // spelling replaces or removes a variable inherited under the other.
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_LESS_THAN;
  }
};

// This process's environment with `changes`, as the block CreateProcessW takes.
std::wstring environment_block(const EnvChanges& changes) {
  std::map<std::wstring, std::wstring, NoCase> variables;
  wchar_t* const strings = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring text = entry;
    // Skip the first character: the hidden per-drive entries ("=C:=C:\…") start with '='.
    const size_t equals = text.find(L'=', 1);
    // For "=C:=C:\dir" the search finds index 3, which gives the name "=C:" and the value
    // "C:\dir".
    if (equals != std::wstring::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  ::FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : changes) {
    if (value) {
      variables[platform::widen(name)] = platform::widen(*value);
    } else {
      variables.erase(platform::widen(name));
    }
  }
  // Each entry ends with a NUL and one more NUL ends the block: A=1 and B=2 become "A=1\0B=2\0\0".
  // The map's order also keeps the names sorted without regard to case.
  std::wstring block;
  for (const auto& [name, value] : variables) block += name + L"=" + value + L'\0';
  return block + L'\0';
}

// The child receives its streams by handle inheritance, hence bInheritHandle. The sharing flags
// let this process open the files for reading even while another process still holds them.
UniqueHandle open_inherited(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherited{.nLength = sizeof inherited, .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  UniqueHandle file(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  &inherited, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) throw std::runtime_error("cannot open a standard stream file: " + platform::windows_message(::GetLastError()));
  return file;
}

}  // namespace

Outcome run_program(const std::vector<std::string>& argv, const std::string& input, const EnvChanges& env) {
  TempDir dir;
  write_file(dir / "in", input);
  PROCESS_INFORMATION started{};
  {
    // These handles live only until the end of this block: the child has inherited its own, and
    // the parent needs none while it waits.
    const UniqueHandle in = open_inherited(dir / "in", GENERIC_READ, OPEN_EXISTING);
    const UniqueHandle out = open_inherited(dir / "out", GENERIC_WRITE, CREATE_ALWAYS);
    const UniqueHandle err = open_inherited(dir / "err", GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in.get();
    startup.hStdOutput = out.get();
    startup.hStdError = err.get();
    const std::wstring program = platform::widen(argv.at(0));
    // CreateProcessW may write into the command line it is given, so this must be a modifiable
    // string and not a constant.
    std::wstring command_line = platform::widen(platform::windows_command_line(argv));
    std::wstring block = environment_block(env);
    // No console, as Linux's session of its own has no terminal: nothing to ask a password on.
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS, block.data(), nullptr, &startup, &started)) {
      throw std::runtime_error("cannot start " + argv.at(0) + ": " + platform::windows_message(::GetLastError()));
    }
  }
  const UniqueHandle process(started.hProcess);
  const UniqueHandle thread(started.hThread);
  // Any result but a signalled process is handled as a timeout. The process is ended and waited
  // for before the throw, because unwinding then removes the folder that holds its open files.
  if (::WaitForSingleObject(process.get(), kTimeoutMs) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), kTimeoutMs);
    throw std::runtime_error(argv.at(0) + " did not end in time");
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  // The 32-bit code is kept whole, so an access violation, 0xC0000005, reads as -1073741819.
  return Outcome{.status = static_cast<int>(code), .out = read_file(dir / "out"), .err = read_file(dir / "err")};
}

}  // namespace tsy::testing
