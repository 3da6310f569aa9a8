// The fixture's Linux parts: the feed server under the system's node by fork and exec, its
// certificates made when it starts, keys and signatures by the minisign tool.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <list>
#include <stdexcept>

#include "fixture.h"
#include "util/base64.h"

namespace tsy::testing {

const std::string kUntrustedCertificateText = "SSL certificate";
const std::string kWrongHostText = "subject name";

// std::system returns a wait status, not an exit code. A shell that was killed by a signal, or
// could not be started, gives -1, while a command the shell cannot find gives 127.
int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote in the text closes the word, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

class FeedServer::Process {
 public:
  // Takes over the process and the write end of its stdin pipe; the destructor ends both.
  Process(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
  // The wait comes last and blocks until node has ended, so no zombie is left and the server no
  // longer uses its folder when that is removed.
  ~Process() {
    ::close(stdin_fd_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
  int stdin_fd_;  // node ends when this closes, even if we crash
};

// The certificates and both files have to exist before node starts, since it is given their paths.
// The certificates lie directly in the scratch folder, which is declared before certs_ and so is
// ready when certs_ is initialised.
FeedServer::FeedServer() : certs_(dir_.path()) {
  const auto dir = dir_.path();
  if (run(shell_quote(MAKE_CERTS_SCRIPT) + " " + shell_quote(dir.string())) != 0) {
    throw std::runtime_error("making the test certificates failed");
  }
  write_file(dir / "routes.json", "{}");
  write_file(dir / "requests.jsonl", "");

  int in[2], out[2];
  // Close-on-exec keeps other programs started by the tests from inheriting the write end of
  // node's stdin, which would hold it open after this process is gone. The copies that dup2 makes
  // on 0 and 1 do not carry the flag, so node keeps them.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // These strings are made before the fork, so the child only has to make system calls before it
  // becomes node.
  const std::string routes = (dir / "routes.json").string(), log = (dir / "requests.jsonl").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl(NODE_EXECUTABLE, NODE_EXECUTABLE, FEED_SERVER_SCRIPT, dir.c_str(), routes.c_str(), log.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // Owned from here on, so node is stopped if reading or parsing the ports line throws.
  process_ = std::make_unique<Process>(pid, in[1]);
  // Reading byte by byte blocks until the server has printed its line. It also ends when node
  // exits early, and the incomplete line then fails to parse in started().
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  started(line);
}

// Defined here because destroying the unique_ptr needs the complete Process type.
FeedServer::~FeedServer() = default;

// Members are destroyed in reverse order, so the environment is restored before the folder it
// points to is removed.
struct SystemProxySettings::Saved {
  TempDir config;  // XDG_CONFIG_HOME, where the settings file is
  std::list<ScopedEnv> environment;
};

SystemProxySettings::SystemProxySettings(const std::string& address) : saved_(std::make_unique<Saved>()) {
  const auto colon = address.rfind(':');
  auto& environment = saved_->environment;
  // The keyfile back end keeps the settings in $XDG_CONFIG_HOME/glib-2.0/settings/keyfile,
  // which every program started with this environment reads; GIO asks GNOME's settings on
  // a GNOME desktop.
  environment.emplace_back("XDG_CONFIG_HOME", saved_->config.path().string());
  environment.emplace_back("GSETTINGS_BACKEND", "keyfile");
  environment.emplace_back("XDG_CURRENT_DESKTOP", "GNOME");
  // The commands inherit the environment set above, so they write to the scratch settings and not
  // to the user's own. The manual mode is set last, once host and port are in place.
  const std::string set = "gsettings set org.gnome.system.proxy";
  // By default GNOME sends neither localhost nor 127.0.0.0/8 through the proxy.
  for (const std::string& command :
       {set + ".https host " + shell_quote(address.substr(0, colon)), set + ".https port " + address.substr(colon + 1),
        set + " ignore-hosts '[]'", set + " mode manual"}) {
    if (run(command) != 0) throw std::runtime_error("failed: " + command);
  }
}

SystemProxySettings::~SystemProxySettings() = default;

MinisignKey::MinisignKey() {
  const auto dir = dir_.path();
  // -W leaves the secret key without a password, so that sign() can use it with no prompt.
  const std::string command = shell_quote(MINISIGN_EXECUTABLE) + " -G -W -f -p " + shell_quote((dir / "key.pub").string()) +
                              " -s " + shell_quote((dir / "key.sec").string()) + " >/dev/null 2>&1";
  if (run(command) != 0) throw std::runtime_error("minisign -G failed");
}

std::string MinisignKey::sign(std::string_view data, const std::string& trusted_comment) const {
  const auto dir = dir_.path();
  // Each call overwrites the same data and signature files, so one key must not sign from two
  // threads at once.
  write_file(dir / "data", data);
  const std::string command = shell_quote(MINISIGN_EXECUTABLE) + " -S -s " + shell_quote((dir / "key.sec").string()) +
                              " -m " + shell_quote((dir / "data").string()) + " -x " +
                              shell_quote((dir / "data.sig").string()) + " -t " + shell_quote(trusted_comment) +
                              " >/dev/null 2>&1 </dev/null";
  // With stdin taken from /dev/null, a prompt would meet the end of input instead of hanging the
  // test.
  if (run(command) != 0) throw std::runtime_error("minisign -S failed");
  return base64_encode(read_file(dir / "data.sig"));
}

platform::UniqueFd open_for_reading(const std::filesystem::path& path) {
  // A failed open is not reported here; its -1 goes into the UniqueFd, so the caller has to check.
  return platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

std::size_t open_handle_count() {
  // The count includes the descriptor that the directory iterator itself has open, so compare two
  // counts with each other and do not rely on the absolute number.
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

bool module_loaded(std::string_view file_name) {
  // A mapping's line ends with the file's path. The slash before and the newline after make the
  // whole file name match, so libfoo.so is not found in a line for libfoo.so.1.
  return read_file("/proc/self/maps").find("/" + std::string(file_name) + "\n") != std::string::npos;
}

std::optional<unsigned> unix_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 040700 becomes
  // 0700. A path that cannot be examined gives nullopt as well.
  return info.st_mode & 07777;
}

}  // namespace tsy::testing
