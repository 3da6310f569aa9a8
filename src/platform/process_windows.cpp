#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/process_output.h"
#include "platform/unique_handle.h"
#include "platform/windows_text.h"

namespace tsy::platform {

// The Job Object that holds the program and everything it starts. It is made with
// kill-on-close and its only handles are this process's, so the system ends the whole tree
// when this process ends in any way, a crash or TerminateProcess included.
struct ChildTree {
  UniqueHandle job;
  UniqueHandle process;
  UniqueHandle stdin_write;
};

namespace {

// Whether no process of the job is left.
bool job_empty(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr)) {
    return false;
  }
  return accounting.ActiveProcesses == 0;
}

// Waits up to `bound` for the job to empty.
bool wait_job_empty(HANDLE job, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (job_empty(job)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::Sleep(10);
  }
}

// CTRL_BREAK to the program's process group (its own, made at the start). Only a process
// on the same console can send it, so this one joins the program's for the moment; the
// program ignores nothing by default and ends, or handles the break as its stop request.
// Serialised: a process has one console at a time.
bool send_ctrl_break(DWORD group) {
  static std::mutex console;
  std::lock_guard lock(console);
  ::FreeConsole();
  if (!::AttachConsole(group)) return false;
  ::SetConsoleCtrlHandler(nullptr, TRUE);  // the break reaches this process too: ignored
  const bool sent = ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, group);
  ::FreeConsole();
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  return sent;
}

}  // namespace

Child::Child() = default;
Child::Child(int pid, std::unique_ptr<ChildTree> tree) : pid_(pid), tree_(std::move(tree)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

bool Child::terminate(std::chrono::milliseconds grace) {
  if (!tree_) return false;
  const HANDLE job = tree_->job.get();
  if (job_empty(job)) return true;
  // Where the break cannot be delivered there is nothing to wait for.
  if (grace.count() > 0 && send_ctrl_break(static_cast<DWORD>(pid_)) && wait_job_empty(job, grace)) return true;
  ::TerminateJobObject(job, 1);
  return wait_job_empty(job, std::chrono::seconds(1));
}

bool Child::kill() {
  if (!tree_) return false;
  // A job whose processes have all ended refuses nothing: the call succeeds.
  return ::TerminateJobObject(tree_->job.get(), 1) || job_empty(tree_->job.get());
}

namespace {

// One end of a pipe this process reads with overlapped calls, so that one thread can wait
// on both streams and the program's end at once.
struct Reader {
  UniqueHandle pipe;
  UniqueHandle event;
  OVERLAPPED overlapped{};
  char buffer[65536];
  bool pending = false;
  LineCutter lines;

  explicit Reader(bool is_stdout) : lines(is_stdout) {}
  bool open() const { return static_cast<bool>(pipe); }
};

class Pump {
 public:
  Pump(UniqueHandle out, UniqueHandle err, UniqueHandle process, UniqueHandle job,
       std::shared_ptr<OutputChannel> channel)
      : process_(std::move(process)), job_(std::move(job)), channel_(std::move(channel)) {
    readers_[0].pipe = std::move(out);
    readers_[1].pipe = std::move(err);
  }

  // Serves both pipes and the program's end. The termination goes out after everything
  // the program wrote before it ended; its leftover descendants are ended first (the tree
  // is one unit), and what they wrote meanwhile still comes.
  void run() {
    for (auto& reader : readers_) {
      reader.event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!reader.event) fail(reader, ::GetLastError());
      start_read(reader);
    }
    while (readers_[0].open() || readers_[1].open() || process_) {
      HANDLE waits[3];
      Reader* owners[3] = {};
      DWORD count = 0;
      for (auto& reader : readers_) {
        if (!reader.open()) continue;
        owners[count] = &reader;
        waits[count++] = reader.event.get();
      }
      if (process_) waits[count++] = process_.get();
      const DWORD woken = ::WaitForMultipleObjects(count, waits, FALSE, INFINITE);
      if (woken >= WAIT_OBJECT_0 + count) {
        channel_->send(ReadError{windows_message(::GetLastError())});
        break;
      }
      if (Reader* reader = owners[woken - WAIT_OBJECT_0]) {
        complete_read(*reader, true);
      } else {
        report_exit();
      }
    }
    channel_->finish();
  }

 private:
  void start_read(Reader& reader) {
    while (reader.open()) {
      reader.overlapped = OVERLAPPED{};
      reader.overlapped.hEvent = reader.event.get();
      if (::ReadFile(reader.pipe.get(), reader.buffer, sizeof reader.buffer, nullptr, &reader.overlapped) ||
          ::GetLastError() == ERROR_IO_PENDING) {
        reader.pending = true;
        return;
      }
      end_or_fail(reader, ::GetLastError());
    }
  }

  // Takes the result of the pending read; `wait` says whether to wait for it. False when
  // it has not completed yet.
  bool complete_read(Reader& reader, bool wait) {
    DWORD count = 0;
    if (!::GetOverlappedResult(reader.pipe.get(), &reader.overlapped, &count, wait)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_IO_INCOMPLETE) return false;
      reader.pending = false;
      end_or_fail(reader, error);
      return true;
    }
    reader.pending = false;
    reader.lines.feed(std::string_view(reader.buffer, count), *channel_);
    start_read(reader);
    return true;
  }

  void end_or_fail(Reader& reader, DWORD error) {
    if (error != ERROR_BROKEN_PIPE) channel_->send(ReadError{windows_message(error)});
    reader.lines.finish(*channel_);
    reader.pipe.reset();
  }

  void fail(Reader& reader, DWORD error) {
    channel_->send(ReadError{windows_message(error)});
    reader.pipe.reset();
  }

  void report_exit() {
    // The program has ended: what it left in the job is ended now (the tree is one unit;
    // what they wrote meanwhile still comes). Once the job is empty nothing writes to the
    // pipes any more, so each stream is read to its end, its unfinished last line included,
    // before the termination goes out. (Under Wine the job also holds the console host of
    // the program, which keeps a copy of the pipes until it is ended.)
    ::TerminateJobObject(job_.get(), 1);
    const bool writers_gone = wait_job_empty(job_.get(), std::chrono::seconds(1));
    for (auto& reader : readers_) {
      while (reader.open()) {
        if (reader.pending && complete_read(reader, writers_gone)) continue;
        DWORD available = 0;
        if (!::PeekNamedPipe(reader.pipe.get(), nullptr, 0, nullptr, &available, nullptr) || available == 0) break;
        complete_read(reader, true);
      }
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    // Exit codes are 32 bits: an exception code such as 0xC0000005 reads as a negative number.
    channel_->send(Terminated{.code = static_cast<std::int32_t>(code), .signal = std::nullopt});
    process_.reset();
  }

  Reader readers_[2] = {Reader(true), Reader(false)};
  UniqueHandle process_;
  UniqueHandle job_;
  std::shared_ptr<OutputChannel> channel_;
};

// A pipe whose read end this process reads with overlapped calls and whose write end the
// program inherits.
struct OutputPipe {
  UniqueHandle read;
  UniqueHandle write;
};

std::expected<OutputPipe, std::string> make_output_pipe() {
  static std::atomic<unsigned> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\tsy-output-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial++) + L"-" + std::to_wstring(::GetTickCount64());
  UniqueHandle read(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
  if (!read) return std::unexpected(windows_message(::GetLastError()));
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  UniqueHandle write(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!write) return std::unexpected(windows_message(::GetLastError()));
  return OutputPipe{std::move(read), std::move(write)};
}

// This process's environment with `changes` applied (a name is matched without regard to
// case, as Windows does), as the block CreateProcessW takes.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::wstring> entries;
  if (wchar_t* strings = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      // Names of the per-drive folders ("=C:") start with "=": the name ends at the next one.
      const std::wstring_view name = text.substr(0, text.find(L'=', 1));
      const bool changed = std::ranges::any_of(changes, [&](const auto& change) {
        return ::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), widen(change.first).c_str(), -1,
                                      TRUE) == CSTR_EQUAL;
      });
      if (!changed) entries.emplace_back(text);
    }
    ::FreeEnvironmentStringsW(strings);
  }
  for (const auto& [name, value] : changes) entries.push_back(widen(name + "=" + value));
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

class AttributeList {
 public:
  explicit AttributeList(std::vector<HANDLE> inherited) : inherited_(std::move(inherited)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = get();
    ok_ = ::InitializeProcThreadAttributeList(list, 1, 0, &size) &&
          ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited_.data(),
                                      inherited_.size() * sizeof(HANDLE), nullptr, nullptr);
  }
  ~AttributeList() {
    if (!storage_.empty()) ::DeleteProcThreadAttributeList(get());
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

 private:
  std::vector<HANDLE> inherited_;
  std::vector<unsigned char> storage_;
  bool ok_ = false;
};

}  // namespace

std::expected<Spawned, std::string> Command::spawn() const {
  auto fail = [](DWORD error) { return std::unexpected(windows_message(error)); };

  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE stdin_read_raw = nullptr, stdin_write_raw = nullptr;
  if (!::CreatePipe(&stdin_read_raw, &stdin_write_raw, &inheritable, 0)) return fail(::GetLastError());
  UniqueHandle stdin_read(stdin_read_raw), stdin_write(stdin_write_raw);
  ::SetHandleInformation(stdin_write.get(), HANDLE_FLAG_INHERIT, 0);
  auto out = make_output_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_output_pipe();
  if (!err) return std::unexpected(err.error());

  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail(::GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return fail(::GetLastError());
  }

  // Only the three ends of the standard streams go to the program, whatever else this
  // process holds open as inheritable at the moment.
  AttributeList attributes({stdin_read.get(), out->write.get(), err->write.get()});
  if (!attributes.ok()) return fail(::GetLastError());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = stdin_read.get();
  startup.StartupInfo.hStdOutput = out->write.get();
  startup.StartupInfo.hStdError = err->write.get();
  startup.lpAttributeList = attributes.get();

  std::vector<std::string> argv{narrow(program_.wstring())};
  argv.insert(argv.end(), args_.begin(), args_.end());
  std::wstring command_line = widen(windows_command_line(argv));
  std::wstring environment = environment_block(env_);
  PROCESS_INFORMATION started{};
  // Suspended until it is in the job, so that nothing it starts escapes; a process group
  // of its own, for the break; no console window.
  if (!::CreateProcessW(program_.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT,
                        environment.data(), nullptr, &startup.StartupInfo, &started)) {
    return std::unexpected(windows_message(::GetLastError(), narrow(program_.wstring())));
  }
  UniqueHandle process(started.hProcess), thread(started.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD error = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    return fail(error);
  }
  ::ResumeThread(thread.get());
  stdin_read.reset();
  out->write.reset();
  err->write.reset();

  auto duplicate = [](HANDLE handle) {
    HANDLE copy = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    return UniqueHandle(copy);
  };
  UniqueHandle pump_process = duplicate(process.get()), pump_job = duplicate(job.get());
  auto tree = std::make_unique<ChildTree>(ChildTree{std::move(job), std::move(process), std::move(stdin_write)});
  Child child(static_cast<int>(started.dwProcessId), std::move(tree));
  if (!pump_process || !pump_job) {
    const DWORD error = ::GetLastError();
    child.kill();
    return fail(error);
  }

  auto channel = std::make_shared<OutputChannel>();
  try {
    std::thread([pump = std::make_shared<Pump>(std::move(out->read), std::move(err->read), std::move(pump_process),
                                               std::move(pump_job), channel)] { pump->run(); })
        .detach();
  } catch (const std::system_error& error) {
    child.kill();
    return std::unexpected(error.code().message());
  }
  return Spawned{OutputReceiver(std::move(channel)), std::move(child)};
}

}  // namespace tsy::platform
