/*
 * Gives the update client's tests real outside parts by running external tools in scratch
 * directories. FeedServer forks node with pipes on its standard input and output, waits for one
 * line of JSON naming the ports, and from then on works with it through two files: the routes to
 * serve and the log of requests seen. MinisignKey keeps a key pair on disk and runs the minisign
 * tool for each signature. Starting the server also changes this process's environment, so it has
 * to come before code that reads those variables.
 */
#include "fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "util/base64.h"

namespace tsy::testing {

int run(const std::string& command) {
  // system() returns a wait status, not the exit code. A shell that was ended by a signal or
  // couldn't be started gives -1.
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  // A single quote can't be escaped inside single quotes, so the word is closed, an escaped quote
  // added and the word reopened: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

FeedServer& FeedServer::shared() {
  static FeedServer server;
  return server;
}

FeedServer::FeedServer() {
  const auto dir = dir_.path();
  if (run(shell_quote(MAKE_CERTS_SCRIPT) + " " + shell_quote(dir.string())) != 0) {
    throw std::runtime_error("making the test certificates failed");
  }
  write_file(dir / "routes.json", "{}");
  write_file(dir / "requests.jsonl", "");

  // Close-on-exec keeps these descriptors out of commands that run() starts later; a copy of in[1]
  // held there would keep node's input open. dup2 clears the flag on the child's copies at 0 and
  // 1, so those survive the exec.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string routes = (dir / "routes.json").string(), log = (dir / "requests.jsonl").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl(NODE_EXECUTABLE, NODE_EXECUTABLE, FEED_SERVER_SCRIPT, dir.c_str(), routes.c_str(), log.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];  // node ends when this closes, even if we crash
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // The read above blocks until node has printed its ports. If the exec failed, the pipe closes
  // with nothing read, and parsing the empty text throws.
  const auto ports = nlohmann::json::parse(line);
  https_ = ports.at("https");
  wrong_host_ = ports.at("wrong_host");
  http_ = ports.at("http");
  closed_ = ports.at("closed");
  silent_ = ports.at("silent");
  ::setenv("SSL_CERT_FILE", ca_file().c_str(), 1);
  ::unsetenv("CURL_CA_BUNDLE");
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);  // a proxy from the environment must not intercept
}

FeedServer::~FeedServer() {
  ::close(stdin_fd_);
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

// The target is appended as it is, so it has to bring its own leading slash.
std::string FeedServer::https_url(std::string_view target) const {
  return "https://127.0.0.1:" + std::to_string(https_) + std::string(target);
}
std::string FeedServer::localhost_url(std::string_view target) const {
  return "https://localhost:" + std::to_string(https_) + std::string(target);
}
std::string FeedServer::wrong_host_url(std::string_view target) const {
  return "https://127.0.0.1:" + std::to_string(wrong_host_) + std::string(target);
}
std::string FeedServer::http_url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(http_) + std::string(target);
}
std::string FeedServer::closed_url(std::string_view target) const {
  return "https://127.0.0.1:" + std::to_string(closed_) + std::string(target);
}

std::string FeedServer::silent_url(std::string_view target) const {
  return "https://127.0.0.1:" + std::to_string(silent_) + std::string(target);
}

void FeedServer::set_routes(const nlohmann::json& routes) {
  // The new routes are written beside the old ones and renamed over them, so the server can't read
  // a half-written file. The log is emptied last, so requests() starts from nothing.
  write_file(dir_.path() / "routes.json.new", routes.dump());
  std::filesystem::rename(dir_.path() / "routes.json.new", dir_.path() / "routes.json");
  write_file(dir_.path() / "requests.jsonl", "");
}

std::vector<nlohmann::json> FeedServer::requests() const {
  std::vector<nlohmann::json> seen;
  std::istringstream lines(read_file(dir_.path() / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);) seen.push_back(nlohmann::json::parse(line));
  return seen;
}

MinisignKey::MinisignKey() {
  const auto dir = dir_.path();
  const std::string command = shell_quote(MINISIGN_EXECUTABLE) + " -G -W -f -p " + shell_quote((dir / "key.pub").string()) +
                              " -s " + shell_quote((dir / "key.sec").string()) + " >/dev/null 2>&1";
  if (run(command) != 0) throw std::runtime_error("minisign -G failed");
}

std::string bound_comment(const std::string& version, const std::string& platform) {
  return "timestamp:1700000000\tfile:package\tversion:" + version + "\tplatform:" + platform;
}

std::string MinisignKey::pubkey_text() const { return base64_encode(read_file(dir_.path() / "key.pub")); }

std::string MinisignKey::signature_file(std::string_view data, bool legacy, const std::string& trusted_comment) const {
  const auto dir = dir_.path();
  // Each call overwrites data and data.sig, so one key can't sign on two threads at once. Standard
  // input comes from /dev/null, so the tool can't wait for an answer at a prompt.
  write_file(dir / "data", data);
  const std::string command = shell_quote(MINISIGN_EXECUTABLE) + " -S" + (legacy ? " -l" : "") + " -s " +
                              shell_quote((dir / "key.sec").string()) + " -m " + shell_quote((dir / "data").string()) +
                              " -x " + shell_quote((dir / "data.sig").string()) + " -t " +
                              shell_quote(trusted_comment) + " >/dev/null 2>&1 </dev/null";
  if (run(command) != 0) throw std::runtime_error("minisign -S failed");
  return read_file(dir / "data.sig");
}

std::string MinisignKey::sign(std::string_view data, bool legacy, const std::string& trusted_comment) const {
  return base64_encode(signature_file(data, legacy, trusted_comment));
}

std::string make_zip(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  const auto path = dir.path() / "archive.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& entry : entries) {
    zip_int64_t index;
    if (entry.name.ends_with('/')) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip keeps the pointer instead of copying the bytes and reads them in zip_close(), so
      // the entries must stay unchanged until then. zip_file_add() takes over the source when it
      // succeeds; only after a failure does it have to be freed here.
      zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) throw std::runtime_error(std::string("adding a zip entry failed: ") + zip_strerror(archive));
    const auto at = static_cast<zip_uint64_t>(index);
    // The Unix mode sits in the upper 16 bits of the attributes: 0120777 is 0xA1FF and becomes
    // 0xA1FF0000.
    if (entry.unix_mode && zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, *entry.unix_mode << 16) != 0) {
      throw std::runtime_error("setting zip attributes failed");
    }
    if (entry.encrypted && zip_file_set_encryption(archive, at, ZIP_EM_TRAD_PKWARE, "secret") != 0) {
      throw std::runtime_error(std::string("setting zip encryption failed: ") + zip_strerror(archive));
    }
  }
  // The archive reaches the disk here, so the file can be read only afterwards.
  if (zip_close(archive) != 0) throw std::runtime_error(std::string("zip_close failed: ") + zip_strerror(archive));
  return read_file(path);
}

}  // namespace tsy::testing
