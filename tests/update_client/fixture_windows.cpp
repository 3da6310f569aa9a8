// The fixture's Windows parts: the feed server under the prefix's node.exe, a child of this
// program with pipes it made (node.exe dies on a Unix pipe), its certificates made when the
// tests were built; keys and signatures by the project's own minisign-format signer.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <stdexcept>
#include <vector>

#include "fixture.h"
#include "platform/command_line.h"
#include "platform/unique_handle.h"
#include "platform/windows_text.h"
#include "release/keys.h"
#include "release/signing.h"
#include "util/base64.h"
#include "util/path_text.h"

namespace tsy::testing {

using platform::UniqueHandle;

// Both hold the same text, so a test that looks for it can't tell an untrusted certificate from a
// wrong host.
const std::string kUntrustedCertificateText = "schannel: ";
const std::string kWrongHostText = "schannel: ";

class FeedServer::Process {
 public:
  Process(UniqueHandle process, UniqueHandle input) : process_(std::move(process)), input_(std::move(input)) {}
  ~Process() {
    input_.reset();  // node ends when its input closes
    // Node gets ten seconds to leave by itself and is then terminated, so a hung server can't
    // block the end of the tests.
    if (::WaitForSingleObject(process_.get(), 10'000) != WAIT_OBJECT_0) ::TerminateProcess(process_.get(), 1);
  }

 private:
  UniqueHandle process_;
  UniqueHandle input_;
};

FeedServer::FeedServer() : certs_(CERTS_DIR) {
  const auto dir = dir_.path();
  write_file(dir / "routes.json", "{}");
  write_file(dir / "requests.jsonl", "");

  // CreatePipe makes both ends inheritable with this, so this program's ends are switched back
  // below. If the child held the write end of its own input, it would never see that input close.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!::CreatePipe(&in_read, &in_write, &inheritable, 0)) throw std::runtime_error("CreatePipe failed");
  UniqueHandle child_input(in_read), input(in_write);
  if (!::CreatePipe(&out_read, &out_write, &inheritable, 0)) throw std::runtime_error("CreatePipe failed");
  UniqueHandle output(out_read), child_output(out_write);
  ::SetHandleInformation(input.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(output.get(), HANDLE_FLAG_INHERIT, 0);

  // What the server writes to its standard error, kept for a test that fails.
  UniqueHandle errors(::CreateFileW((dir / "server.log").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!errors) throw std::runtime_error("creating the server's log failed");

  // Only the child's ends are inherited.
  HANDLE inherited[] = {child_input.get(), child_output.get(), errors.get()};
  // The first call fails on purpose and reports the size the list needs; the second builds the
  // list in a buffer of that size.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  // The list keeps a pointer to the inherited array, not a copy, so the array and this buffer have
  // to live until the list is deleted.
  std::vector<char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size) ||
      !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr)) {
    throw std::runtime_error("the attribute list failed");
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_input.get();
  startup.StartupInfo.hStdOutput = child_output.get();
  startup.StartupInfo.hStdError = errors.get();
  startup.lpAttributeList = list;
  // CreateProcessW may write into the command line, so it gets a mutable buffer.
  std::wstring command_line = platform::widen(platform::windows_command_line(
      {NODE_EXECUTABLE, FEED_SERVER_SCRIPT, path_text(certs_), path_text(dir / "routes.json"),
       path_text(dir / "requests.jsonl")}));
  PROCESS_INFORMATION process{};
  const bool created = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr,
                                        &startup.StartupInfo, &process);
  ::DeleteProcThreadAttributeList(list);
  if (!created) throw std::runtime_error("starting node.exe failed: " + platform::windows_message(::GetLastError()));
  ::CloseHandle(process.hThread);
  // Process takes over both handles at once, so an exception further down still ends node.
  process_ = std::make_unique<Process>(UniqueHandle(process.hProcess), std::move(input));
  // With this program's copies closed, node holds the last write end of the output pipe. If it
  // dies before printing, the read below fails instead of waiting for ever.
  child_input.reset();
  child_output.reset();
  errors.reset();

  std::string line;
  char c;
  DWORD count = 0;
  while (::ReadFile(output.get(), &c, 1, &count, nullptr) && count == 1 && c != '\n') line += c;
  if (line.empty()) throw std::runtime_error("the feed server did not start: " + read_file(dir / "server.log"));
  started(line);
}

// Defaulted here, where Process is complete, because unique_ptr needs the whole type to destroy
// it.
FeedServer::~FeedServer() = default;

namespace {

release::KeyPair read_keys(const std::filesystem::path& secret_key_file) {
  // The callback answers a request for a password with an error, so a protected key fails here
  // instead of prompting.
  auto keys = release::read_secret_key(read_file(secret_key_file), [] {
    return std::expected<std::string, std::string>(std::unexpected(std::string("no password")));
  });
  if (!keys) throw std::runtime_error("reading the test key failed: " + keys.error());
  return *keys;
}

}  // namespace

MinisignKey::MinisignKey() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  const release::KeyPair keys = release::generate_key_pair();
  auto secret = release::secret_key_file(keys, std::nullopt);
  if (!secret) throw std::runtime_error("writing the test key failed: " + secret.error());
  write_file(dir_.path() / "key.pub", release::public_key_file(keys));
  write_file(dir_.path() / "key.sec", *secret);
}

std::string MinisignKey::sign(std::string_view data, const std::string& trusted_comment) const {
  // sign_file works on a path, so the data goes through a file that each call overwrites.
  write_file(dir_.path() / "data", data);
  auto signature = release::sign_file(read_keys(dir_.path() / "key.sec"), dir_.path() / "data", trusted_comment);
  if (!signature) throw std::runtime_error("signing failed: " + signature.error());
  return base64_encode(*signature);
}

platform::UniqueFd open_for_reading(const std::filesystem::path& path) {
  // Without _O_BINARY the C runtime would turn CRLF into LF and stop at a Ctrl-Z. A failed open
  // hands -1 to UniqueFd rather than throwing.
  return platform::UniqueFd(::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
}

std::size_t thread_count() {
  // A thread snapshot covers the whole system whatever process id is given, hence the owner test
  // in the loop. The calling thread is counted too.
  const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) throw std::runtime_error("CreateToolhelp32Snapshot failed");
  const DWORD self = ::GetCurrentProcessId();
  std::size_t count = 0;
  THREADENTRY32 entry{};
  // Thread32First fails unless dwSize is set.
  entry.dwSize = sizeof entry;
  for (bool more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  return count;
}

std::size_t open_handle_count() {
  DWORD count = 0;
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &count)) throw std::runtime_error("GetProcessHandleCount failed");
  return count;
}

// GetModuleHandleW neither loads the module nor raises its reference count, so asking doesn't
// change the answer.
bool module_loaded(std::string_view file_name) { return ::GetModuleHandleW(platform::widen(file_name).c_str()) != nullptr; }

// The path isn't looked at: callers get nullopt whether or not the file exists.
std::optional<unsigned> unix_mode(const std::filesystem::path&) { return std::nullopt; }

}  // namespace tsy::testing
