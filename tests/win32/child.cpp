/*
 * Starts a program with its standard streams on two pipes and lets a test talk to it line by line.
 * A background thread drains the output into a queue, so the program cannot stall on a full pipe
 * while the test waits for something else. The mutex guards the queue and the end flag shared by
 * that thread and the readers. The thread ends when the pipe does, and the destructor joins it
 * before the members it uses go away.
 */
#include "child.h"

#include <stdexcept>

#include "platform/command_line.h"
#include "platform/windows_text.h"

namespace tsy::testing {
namespace {

// This process's environment block with `additions` set.
std::wstring environment_block(const std::map<std::string, std::string>& additions) {
  std::map<std::wstring, std::wstring> variables;
  wchar_t* own = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = own; entry && *entry; entry += std::wcslen(entry) + 1) {
    const std::wstring text = entry;
    // The search starts at 1 because Windows keeps entries whose name begins with "=":
    // "=C:=C:\work" splits into "=C:" and "C:\work", where a search from 0 would give an empty
    // name.
    const auto equals = text.find(L'=', 1);
    if (equals != std::wstring::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  ::FreeEnvironmentStringsW(own);
  for (const auto& [name, value] : additions) variables[platform::widen(name)] = platform::widen(value);
  std::wstring block;
  for (const auto& [name, value] : variables) block += name + L"=" + value + L'\0';
  // Each entry already ends in a NUL; this extra one ends the block.
  return block + L'\0';
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, in_read = nullptr, in_write = nullptr;
  if (!::CreatePipe(&out_read, &out_write, &inheritable, 0) || !::CreatePipe(&in_read, &in_write, &inheritable, 0)) {
    throw std::runtime_error("no pipe");
  }
  output_.reset(out_read);
  input_.reset(in_write);
  // These copies of the child's ends close when the constructor returns. If the writing end stayed
  // open here, ReadFile would never see the end of the output and the join in the destructor would
  // hang.
  platform::UniqueHandle child_output(out_write), child_input(in_read);
  ::SetHandleInformation(output_.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(input_.get(), HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_input.get();
  startup.hStdOutput = child_output.get();
  startup.hStdError = child_output.get();
  // Kept in a variable because CreateProcessW may write to the command line buffer, so it cannot
  // be a constant string.
  std::wstring command_line = platform::widen(platform::windows_command_line(argv));
  std::wstring block = environment_block(environment);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(platform::widen(argv.at(0)).c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &process)) {
    throw std::runtime_error("cannot start " + argv.at(0) + ": " + platform::windows_error_text(::GetLastError()));
  }
  ::CloseHandle(process.hThread);
  process_.reset(process.hProcess);
  // Started last, once nothing more can throw after the process exists: a joinable thread
  // destroyed during unwinding would end the test program.
  reader_ = std::thread([this] { read_output(); });
}

Child::~Child() {
  if (::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
    ::TerminateProcess(process_.get(), 9);
    ::WaitForSingleObject(process_.get(), 10000);
  }
  // The output ends with the program, the only other holder of the pipe's writing end.
  reader_.join();
}

void Child::read_output() {
  std::string partial;
  char buffer[4096];
  DWORD count = 0;
  while (::ReadFile(output_.get(), buffer, sizeof buffer, &count, nullptr) && count > 0) {
    partial.append(buffer, count);
    // One read may hold several lines or part of one. "ab\r\ncd" queues "ab" and leaves "cd" in
    // partial until its newline arrives.
    for (auto end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
      std::string line = partial.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      partial.erase(0, end + 1);
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::optional<std::string> Child::read_line(std::chrono::seconds bound) {
  std::unique_lock lock(mutex_);
  // Lines queued before the output ended are still handed out, one per call; nullopt comes only
  // once the queue is empty.
  changed_.wait_for(lock, bound, [&] { return !lines_.empty() || ended_; });
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  seen_.push_back(line);
  return line;
}

bool Child::wait_for_line(const std::string& line, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The deadline is fixed once, so a program that keeps printing other lines cannot extend the
    // wait.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto next = read_line(left);
    if (!next) return false;
    if (*next == line) return true;
  }
}

void Child::write_line(const std::string& line) {
  const std::string text = line + "\n";
  DWORD written = 0;
  ::WriteFile(input_.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::optional<DWORD> Child::wait_exit(std::chrono::seconds bound) {
  if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(bound.count() * 1000)) != WAIT_OBJECT_0) {
    ::TerminateProcess(process_.get(), 9);
    return std::nullopt;
  }
  DWORD status = 0;
  ::GetExitCodeProcess(process_.get(), &status);
  return status;
}

}  // namespace tsy::testing
