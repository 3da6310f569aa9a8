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
#include "util/c_handle.h"
#include "util/path_text.h"

namespace tsy::testing {

using platform::UniqueHandle;

// Equal to the text below, so this prefix alone does not tell an untrusted certificate from a
// wrong host.
const std::string kUntrustedCertificateText = "schannel: ";
const std::string kWrongHostText = "schannel: ";

// Owns the child's process handle and the write end of its standard input. The server runs as long
// as that end stays open, so destroying this object is what stops it.
class FeedServer::Process {
 public:
  Process(UniqueHandle process, UniqueHandle input) : process_(std::move(process)), input_(std::move(input)) {}
  ~Process() {
    input_.reset();  // node ends when its input closes
    // A wait that times out after 10 s or fails ends in termination with status 1. The handle is
    // still open here, as members are destroyed after this body.
    if (::WaitForSingleObject(process_.get(), 10'000) != WAIT_OBJECT_0) ::TerminateProcess(process_.get(), 1);
  }

 private:
  UniqueHandle process_;
  UniqueHandle input_;
};

// Starts the child, then blocks until its first output line arrives and hands that line to
// started(). A step that fails throws, and the handles already wrapped close themselves.
FeedServer::FeedServer() : certs_(CERTS_DIR) {
  const auto dir = dir_.path();
  // Both files are written before the child starts, since their paths go on its command line.
  write_file(dir / "routes.json", "{}");
  write_file(dir / "requests.jsonl", "");

  // TRUE makes both ends of each pipe inheritable; the flag is then cleared on the two ends this
  // process keeps.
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
  // The first call only reports the bytes the list needs; its failure is expected and not checked.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  // The list keeps a pointer to `inherited`, not a copy, so the array and the buffer must both
  // live until the list is deleted.
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size) ||
      !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr)) {
    throw std::runtime_error("the attribute list failed");
  }
  STARTUPINFOEXW startup{};
  // The size of the extended structure, which goes with EXTENDED_STARTUPINFO_PRESENT.
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_input.get();
  startup.StartupInfo.hStdOutput = child_output.get();
  startup.StartupInfo.hStdError = errors.get();
  startup.lpAttributeList = list;
  // A mutable string, because CreateProcessW may write into the command line buffer.
  std::wstring command_line = platform::widen(platform::windows_command_line(
      {NODE_EXECUTABLE, FEED_SERVER_SCRIPT, path_text(certs_), path_text(dir / "routes.json"),
       path_text(dir / "requests.jsonl")}));
  PROCESS_INFORMATION process{};
  // Handle inheritance must be TRUE for the handle list to work; the list then narrows it to the
  // three handles above.
  const bool created = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr,
                                        &startup.StartupInfo, &process);
  ::DeleteProcThreadAttributeList(list);
  if (!created) throw std::runtime_error("starting node.exe failed: " + platform::windows_message(::GetLastError()));
  ::CloseHandle(process.hThread);
  // Stored before the first line is read, so that a throw further down still closes the input and
  // ends the child.
  process_ = std::make_unique<Process>(UniqueHandle(process.hProcess), std::move(input));
  // The child has its own copies now. If this process kept the output's write end, the read below
  // would never end for a child that exits without a line.
  child_input.reset();
  child_output.reset();
  errors.reset();

  // Read byte by byte up to the newline, which is dropped. An exit before any output and a blank
  // first line both leave this empty and count as a failed start.
  std::string line;
  char c;
  DWORD count = 0;
  while (::ReadFile(output.get(), &c, 1, &count, nullptr) && count == 1 && c != '\n') line += c;
  if (line.empty()) throw std::runtime_error("the feed server did not start: " + read_file(dir / "server.log"));
  started(line);
}

// Defined here because the owning pointer needs the complete Process type to delete it.
FeedServer::~FeedServer() = default;

namespace {

using RegistryKey = CHandle<HKEY__, ::RegCloseKey>;

// Where the user's Internet Settings keep the connection's proxy settings, which
// WinHttpGetIEProxyConfigForCurrentUser reads, as a binary record.
constexpr wchar_t kConnections[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr wchar_t kConnectionSettings[] = L"DefaultConnectionSettings";

// Creates the key where it is missing, so a profile without it works too.
RegistryKey open_connections() {
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    throw std::runtime_error("opening the Internet Settings failed");
  }
  return RegistryKey(key);
}

// Appends the value's four bytes as they lie in memory, lowest first: 3 becomes 03 00 00 00.
void put_number(std::string& record, DWORD value) { record.append(reinterpret_cast<const char*>(&value), sizeof value); }
// The length counts bytes and no terminator follows: "abc" becomes 03 00 00 00 61 62 63.
void put_text(std::string& record, std::string_view text) {
  put_number(record, static_cast<DWORD>(text.size()));
  record += text;
}

void set_connection_settings(HKEY key, const std::string& record) {
  if (::RegSetValueExW(key, kConnectionSettings, 0, REG_BINARY, reinterpret_cast<const BYTE*>(record.data()),
                       static_cast<DWORD>(record.size())) != ERROR_SUCCESS) {
    throw std::runtime_error("writing the Internet Settings failed");
  }
}

// The callback answers a request for a password with an error, so a protected key fails here
// instead of waiting for input.
release::KeyPair read_keys(const std::filesystem::path& secret_key_file) {
  auto keys = release::read_secret_key(read_file(secret_key_file), [] {
    return std::expected<std::string, std::string>(std::unexpected(std::string("no password")));
  });
  if (!keys) throw std::runtime_error("reading the test key failed: " + keys.error());
  return *keys;
}

}  // namespace

struct SystemProxySettings::Saved {
  std::optional<std::string> record;  // the settings before, nullopt where there were none
};

// Saves the current record before overwriting it. Objects alive together must be destroyed in
// reverse order, since each restores what it found.
SystemProxySettings::SystemProxySettings(const std::string& address) : saved_(std::make_unique<Saved>()) {
  const RegistryKey key = open_connections();
  DWORD type = 0, size = 0;
  // The first query asks only for the size, the second fills the buffer. With no value there, the
  // record stays nullopt and the destructor deletes the value.
  if (::RegQueryValueExW(key.get(), kConnectionSettings, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    std::string old(size, '\0');
    if (::RegQueryValueExW(key.get(), kConnectionSettings, nullptr, &type, reinterpret_cast<BYTE*>(old.data()), &size) ==
        ERROR_SUCCESS) {
      saved_->record = old.substr(0, size);
    }
  }
  // The record as the Internet Options write it: a version, a change counter, the flags
  // (1 direct, 2 through the proxy named, 4 a configuration script, 8 auto-detection), the
  // proxy, the bypass list and the script's address, each text after its length.
  std::string record;
  put_number(record, 0x46);
  put_number(record, 1);
  // 1 | 2 gives 3: the named proxy is used, with no script and no auto-detection.
  put_number(record, 1 | 2);
  put_text(record, address);
  // An empty text still takes its four length bytes. With a 14-character address the whole record
  // is 16 + 14 + 4 + 4 + 32 = 70 bytes.
  put_text(record, "");
  put_text(record, "");
  record.append(32, '\0');
  set_connection_settings(key.get(), record);
}

SystemProxySettings::~SystemProxySettings() {
  try {
    const RegistryKey key = open_connections();
    if (saved_->record) {
      set_connection_settings(key.get(), *saved_->record);
    } else {
      ::RegDeleteValueW(key.get(), kConnectionSettings);
    }
  } catch (const std::exception&) {
    // Nothing more to do in a destructor; the next test's settings replace these.
  }
}

MinisignKey::MinisignKey() {
  // Returns 1 when the library is already set up, so only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  const release::KeyPair keys = release::generate_key_pair();
  auto secret = release::secret_key_file(keys, std::nullopt);
  if (!secret) throw std::runtime_error("writing the test key failed: " + secret.error());
  write_file(dir_.path() / "key.pub", release::public_key_file(keys));
  write_file(dir_.path() / "key.sec", *secret);
}

// Signs by way of files: each call overwrites "data" and reads the secret key back from the
// folder. The result is the whole signature text in base64.
std::string MinisignKey::sign(std::string_view data, const std::string& trusted_comment) const {
  write_file(dir_.path() / "data", data);
  auto signature = release::sign_file(read_keys(dir_.path() / "key.sec"), dir_.path() / "data", trusted_comment);
  if (!signature) throw std::runtime_error("signing failed: " + signature.error());
  return base64_encode(*signature);
}

// Binary mode keeps CR LF pairs and Ctrl+Z bytes as they are, and child processes do not inherit
// the descriptor.
platform::UniqueFd open_for_reading(const std::filesystem::path& path) {
  return platform::UniqueFd(::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
}

std::size_t thread_count() {
  // A thread snapshot covers the whole system whatever process id is passed, hence the owner check
  // in the loop.
  const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) throw std::runtime_error("CreateToolhelp32Snapshot failed");
  const DWORD self = ::GetCurrentProcessId();
  std::size_t count = 0;
  THREADENTRY32 entry{};
  // Thread32First fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (bool more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  return count;
}

// Counts open handles of every kind, such as files, threads, events and registry keys.
std::size_t open_handle_count() {
  DWORD count = 0;
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &count)) throw std::runtime_error("GetProcessHandleCount failed");
  return count;
}

// Only looks the module up among those already loaded; it neither loads it nor adds a reference.
bool module_loaded(std::string_view file_name) { return ::GetModuleHandleW(platform::widen(file_name).c_str()) != nullptr; }

// Gives nullopt for any path, without looking at the file.
std::optional<unsigned> unix_mode(const std::filesystem::path&) { return std::nullopt; }

}  // namespace tsy::testing
