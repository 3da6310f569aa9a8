/*
 * Carries out the same steps through the Win32 API, with Ctrl+Break in the place of SIGTERM. There
 * is no fork here, so a process tree is built by starting this program again with a script file
 * for each process; the write-pid and start-daemon steps serve those scripts. The path that the
 * break handler writes to is shared with the thread the system runs the handler on, so it is
 * stored before the handler is registered.
 */
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "child_program.h"
#include "platform/command_line.h"
#include "platform/folders.h"
#include "platform/windows_text.h"
#include "stand_in_runtime.h"
#include "util/path_text.h"

namespace stand_in {
namespace {

using tsy::platform::narrow;
using tsy::platform::widen;

std::string saved_path;

// FALSE passes other events on to the next handler. The system calls this on a thread of its own,
// not in the middle of interrupted code, so ordinary file writing works here.
BOOL WINAPI save_and_exit(DWORD event) {
  if (event != CTRL_BREAK_EVENT) return FALSE;
  write_atomically(saved_path, "saved\n");
  ::ExitProcess(0);
}

// TRUE counts as handled and keeps the default handler from ending the process.
BOOL WINAPI ignore_break(DWORD event) { return event == CTRL_BREAK_EVENT; }

// Starts this program again with the script `steps` written to `script`; the standard
// streams are this process's own, or the null device for a daemon, which also tries to leave
// the job (the job does not allow it: it stays).
bool start_again(const std::string& script, const std::string& steps, bool daemon) {
  write_atomically(script, steps);
  const auto self = tsy::platform::executable_path();
  if (!self) return false;
  // CreateProcessW may write into the command line, so it gets a string of its own that can be
  // changed.
  std::wstring command_line = widen(tsy::platform::windows_command_line({tsy::path_text(*self), script}));
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const HANDLE null = daemon ? ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                             &inheritable, OPEN_EXISTING, 0, nullptr)
                             : nullptr;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = daemon ? null : ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = daemon ? null : ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = daemon ? null : ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  // A daemon first asks to leave the job; when that is refused, the second call starts it inside.
  // For any other process ok is still false here and the second call is the only one made.
  bool ok = daemon && ::CreateProcessW(self->c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                       flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup, &started);
  ok = ok || ::CreateProcessW(self->c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                              &startup, &started);
  if (null) ::CloseHandle(null);
  if (!ok) return false;
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return true;
}

void write_pid_file(const std::string& path) { write_atomically(path, std::to_string(::GetCurrentProcessId()) + "\n"); }

}  // namespace

void write_all(int stream, const std::string& bytes) {
  const HANDLE out = ::GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  for (size_t done = 0; done < bytes.size();) {
    DWORD count = 0;
    // A success with no bytes written also ends the program, as the loop would otherwise not
    // advance.
    if (!::WriteFile(out, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &count, nullptr) || count == 0) {
      std::exit(120);
    }
    done += count;
  }
}

void await_stdin_eof() {
  char buffer[256];
  DWORD count = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &count, nullptr) && count > 0) {
  }
}

std::optional<std::string> env(const char* name) {
  const std::wstring wide = widen(name);
  // Without a buffer the call returns the size with the terminator, 4 for "abc"; the second call
  // returns the length without it, 3.
  const DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::vector<wchar_t> value(size);
  const DWORD length = ::GetEnvironmentVariableW(wide.c_str(), value.data(), size);
  return narrow(std::wstring_view(value.data(), length));
}

std::string identity() { return "pid " + std::to_string(::GetCurrentProcessId()) + "\n"; }

// The child keeps the pipes; the daemon is started by a middle process that ends at once.
void spawn_tree(const std::string& dir) {
  const std::string child = dir + "\\child", daemon = dir + "\\daemon", middle = dir + "\\middle";
  if (!start_again(child + ".script", "write-pid " + child + ".pid\nhang\n", false) ||
      !start_again(middle + ".script", "start-daemon " + daemon + ".script\n", false)) {
    std::exit(122);
  }
}

void trap_term(const std::string& path) {
  saved_path = path;
  ::SetConsoleCtrlHandler(save_and_exit, TRUE);
}

void ignore_term() { ::SetConsoleCtrlHandler(ignore_break, TRUE); }

bool platform_verb(const std::string& verb, const std::string& arg) {
  if (verb == "crash") {
    // As with error reporting off: the process ends with the exception's code.
    ::SetErrorMode(SEM_NOGPFAULTERRORBOX);
    ::SetUnhandledExceptionFilter([](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_EXECUTE_HANDLER; });
    // volatile keeps the compiler from dropping the write through a null pointer.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  } else if (verb == "write-pid") {
    write_pid_file(arg);
  } else if (verb == "start-daemon") {
    // For "t\daemon.script" the seven characters of the suffix go and the pid file becomes
    // "t\daemon.pid". The argument has to end in that suffix.
    const std::string daemon = arg.substr(0, arg.size() - std::string(".script").size());
    if (!start_again(arg, "write-pid " + daemon + ".pid\nhang\n", true)) std::exit(122);
  } else {
    return false;
  }
  return true;
}

}  // namespace stand_in
