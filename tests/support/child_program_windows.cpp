/*
 * Starts a program as a child process with its standard streams on files or the null device, waits
 * for it within a time limit, and terminates it if it still runs when its owner is destroyed. The
 * open process handle in ChildProcess serves the waiting, the exit code and the termination, and
 * the first successful wait stores the exit for later calls. PinnedProcess holds a handle to a
 * process found by its pid. Text is UTF-8 or path text on the caller's side and is widened to
 * UTF-16 for the system calls.
 */
#include <windows.h>
#include <shellapi.h>

#include <thread>
#include <utility>

#include "child_program.h"
#include "platform/command_line.h"
#include "platform/unique_handle.h"
#include "platform/windows_text.h"
#include "util/path_text.h"

namespace tsy::testing {
namespace {

using platform::UniqueHandle;

// A file (or the null device) the child inherits as one of its standard streams.
UniqueHandle inheritable_file(const std::filesystem::path& path, bool write) {
  // TRUE makes the handle inheritable; without it the child could not receive the stream.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  // An empty path opens NUL. Writing empties an existing file, and the sharing flags let a test
  // read or delete the file while the child still has it open.
  return UniqueHandle(::CreateFileW(path.empty() ? L"NUL" : path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                                    write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

// The open handle also keeps the system from giving the pid to another process while this object
// lives.
struct ChildProcess {
  UniqueHandle process;
  int pid = 0;
  std::optional<Exit> exit;
};

std::expected<ChildProgram, std::string> ChildProgram::start(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args,
                                                            const std::filesystem::path& out,
                                                            const std::filesystem::path& err) {
  UniqueHandle streams[3] = {inheritable_file({}, false), inheritable_file(out, true), inheritable_file(err, true)};
  for (const auto& stream : streams) {
    if (!stream) return std::unexpected(platform::windows_message(::GetLastError()));
  }
  // Only the three streams go to the child, whatever else the test holds inheritable now.
  HANDLE inherited[3] = {streams[0].get(), streams[1].get(), streams[2].get()};
  // The first call has no list to fill: it fails as expected and only writes the needed byte count
  // to size, which then sets the length of storage.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  // The list keeps a pointer to inherited instead of copying it, so that array must live until the
  // list is deleted.
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
      !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
    return std::unexpected(platform::windows_message(::GetLastError()));
  }
  STARTUPINFOEXW startup{};
  // The size is that of the extended structure, which goes together with
  // EXTENDED_STARTUPINFO_PRESENT below; otherwise the attribute list would not be used.
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited[0];
  startup.StartupInfo.hStdOutput = inherited[1];
  startup.StartupInfo.hStdError = inherited[2];
  startup.lpAttributeList = attributes;
  // The program is the first word, as argv[0]; the caller's arguments follow it.
  std::vector<std::string> words{path_text(program)};
  words.insert(words.end(), args.begin(), args.end());
  // CreateProcessW may write into the command line, so it needs a buffer of its own that can be
  // changed.
  std::wstring command_line = platform::widen(platform::windows_command_line(words));
  PROCESS_INFORMATION started{};
  // Inheritance must be TRUE for the handle list to work; the list then narrows it to the three
  // streams.
  const bool created = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                        &startup.StartupInfo, &started);
  // Read at once, because deleting the attribute list could replace the last error.
  const DWORD error = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!created) return std::unexpected(platform::windows_message(error));
  ::CloseHandle(started.hThread);
  auto process = std::make_unique<ChildProcess>();
  // The process handle passes to ChildProcess here; the thread handle was not needed and is closed
  // already.
  process->process.reset(started.hProcess);
  process->pid = static_cast<int>(started.dwProcessId);
  return ChildProgram(std::move(process));
}

ChildProgram::ChildProgram(std::unique_ptr<ChildProcess> process) : process_(std::move(process)) {}
ChildProgram::ChildProgram(ChildProgram&&) noexcept = default;

ChildProgram::~ChildProgram() {
  // A moved-from object has a null process_, so only the current owner terminates the child.
  if (process_ && !process_->exit) kill();
}

int ChildProgram::pid() const { return process_->pid; }

std::optional<Exit> ChildProgram::wait(std::chrono::milliseconds bound) {
  if (process_->exit) return process_->exit;
  // A timeout and a failed wait both give no exit, and nothing is stored, so the caller can wait
  // again.
  if (::WaitForSingleObject(process_->process.get(), static_cast<DWORD>(bound.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  // Asked only after the process has ended; a running one would report STILL_ACTIVE (259) as its
  // code.
  DWORD code = 0;
  ::GetExitCodeProcess(process_->process.get(), &code);
  // The cast keeps the bits and makes the code signed: 0xFFFFFFFF becomes -1.
  process_->exit = exited_with(static_cast<std::int32_t>(code));
  return process_->exit;
}

void ChildProgram::kill() {
  // With an exit stored there is nothing left to end. Otherwise the child ends with code 1, so a
  // killed child shows as an ordinary exit with 1 and not as a signal.
  if (process_->exit) return;
  ::TerminateProcess(process_->process.get(), 1);
  // TerminateProcess returns before the process is fully gone; the wait lets it finish and stores
  // the exit.
  wait(std::chrono::seconds(10));
}

PinnedProcess::PinnedProcess(int pid)
    : handle_(reinterpret_cast<std::intptr_t>(
          ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)))) {}
// Zero marks an empty object here, since OpenProcess returns null on failure; the source gives up
// its handle so that it is closed once.
PinnedProcess::PinnedProcess(PinnedProcess&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}
PinnedProcess::~PinnedProcess() {
  if (handle_) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}
PinnedProcess::operator bool() const { return handle_ != 0; }

bool PinnedProcess::ended_within(std::chrono::milliseconds bound) const {
  return ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), static_cast<DWORD>(bound.count())) == WAIT_OBJECT_0;
}

// The C runtime's argv is in the ANSI code page; the command line itself is UTF-16.
std::vector<std::string> program_arguments(int, char**) {
  int count = 0;
  // The result is one block holding the pointers and the strings, so a single LocalFree releases
  // it once each string has been copied. The program name is counted as the first argument.
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(platform::narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

void kill_process(int pid) {
  const UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  // A process that cannot be opened, such as one already gone, is passed over silently.
  if (process) ::TerminateProcess(process.get(), 1);
}

void wait_to_be_killed() {
  for (;;) ::Sleep(INFINITE);
}

}  // namespace tsy::testing
