/*
 * Supplies the parts of the test support that work alike on Linux and Windows. The feed server's
 * ports line is parsed into port numbers, from which the address helpers build their URLs, so
 * started() has to run before any of them is useful. After that the tests and the server talk
 * through two files in a shared folder: routes go out in one and the requests seen come back in
 * the other. The remaining helpers produce signed-comment texts, archives and recorded setup
 * calls, and pass a package through the same folder and installer steps as an install.
 */
#include "fixture.h"

#include <zip.h>

#include <sstream>
#include <stdexcept>

#include "platform/folders.h"
#include "update/client/client.h"
#include "util/base64.h"
#include "util/path_text.h"

namespace tsy::testing {

// The server is built on the first call, so a run whose tests never ask for it starts no node
// process. Later calls return the same object, and routes set by one test stay until another
// replaces them.
FeedServer& FeedServer::shared() {
  static FeedServer server;
  return server;
}

// If the server ended before printing its ports, the line is empty and the parse throws; at() does
// the same for a port that is not named. Either way the constructor fails at once instead of
// leaving URLs with port 0.
void FeedServer::started(const std::string& ports_line) {
  const auto ports = nlohmann::json::parse(ports_line);
  https_ = ports.at("https");
  wrong_host_ = ports.at("wrong_host");
  http_ = ports.at("http");
  closed_ = ports.at("closed");
  silent_ = ports.at("silent");
  proxy_ = ports.at("proxy");
  // Set before any test thread runs.
  environment_.emplace_back("SSL_CERT_FILE", path_text(ca_file()));
  environment_.emplace_back("CURL_CA_BUNDLE", std::nullopt);
  environment_.emplace_back("NO_PROXY", "127.0.0.1,localhost");  // a proxy from the environment must not intercept
}

std::string FeedServer::https_url(std::string_view target) const {
  return "https://127.0.0.1:" + std::to_string(https_) + std::string(target);
}
// Uses the same port as https_url; only the host name in the URL differs.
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

// These addresses carry no scheme, which is the host:port form that SystemProxySettings splits at
// its last colon.
std::string FeedServer::proxy_address() const { return "127.0.0.1:" + std::to_string(proxy_); }
std::string FeedServer::closed_address() const { return "127.0.0.1:" + std::to_string(closed_); }
std::string FeedServer::https_address() const { return "127.0.0.1:" + std::to_string(https_); }

void FeedServer::set_routes(const nlohmann::json& routes) {
  // The routes are written under another name and then renamed over the old file, so the server
  // cannot read a half-written routes.json. The request log is emptied last, which also drops
  // anything logged while the routes were changing.
  write_file(dir_.path() / "routes.json.new", routes.dump());
  std::filesystem::rename(dir_.path() / "routes.json.new", dir_.path() / "routes.json");
  write_file(dir_.path() / "requests.jsonl", "");
}

std::vector<nlohmann::json> FeedServer::requests() const {
  std::vector<nlohmann::json> seen;
  // The log holds one JSON value per line, and the result keeps the order of the file. An empty
  // log gives an empty vector, and a line that is not complete JSON makes the parse throw.
  std::istringstream lines(read_file(dir_.path() / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);) seen.push_back(nlohmann::json::parse(line));
  return seen;
}

// The bundle type is left out, so this is the general key that candidate_keys also offers after
// any installer key.
std::string own_platform_key() {
  const auto platform = update::this_platform(make_config().value());
  return platform.target + "-" + platform.arch;
}

std::string bound_comment(const std::string& version, const std::string& platform) {
  // The fields are separated by tabs, and the fixed timestamp makes the comment the same on every
  // run. Only the version and platform vary, as in version:1.0.0 and platform:linux-x86_64.
  return "timestamp:1700000000\tfile:package\tversion:" + version + "\tplatform:" + platform;
}

// The whole file is encoded, including its untrusted comment line, not just the line with the key.
std::string MinisignKey::pubkey_text() const { return base64_encode(read_file(dir_.path() / "key.pub")); }

std::string tool_made(std::string_view name) {
  const auto path = std::filesystem::path(TOOL_SIGNATURES_DIR) / name;
  // Checked first so that a misspelt name, or a file the build did not make, is reported by name.
  if (!std::filesystem::is_regular_file(path)) throw std::runtime_error("no file " + std::string(name) + " from the minisign tool");
  return read_file(path);
}

std::string zip_tool_made(std::string_view name) {
  const auto path = std::filesystem::path(ZIP_TOOL_ARCHIVES_DIR) / name;
  if (!std::filesystem::is_regular_file(path)) throw std::runtime_error("no archive " + std::string(name) + " from the zip tool");
  return read_file(path);
}

// The returned functions hold references to calls, program and parameters, so those three must
// outlive the parts and any installer made from them. exit_process only records the status and
// returns, so in a test the code after it goes on running.
update::SetupProgramParts recording_hooks(std::vector<std::string>& calls, std::string& program, std::string& parameters,
                                     std::function<void(const std::string&, const std::string&)> open) {
  return {
      .stop_backend = [&calls] { calls.push_back("stop_backend"); },
      .cleanup_before_exit = [&calls] { calls.push_back("cleanup_before_exit"); },
      .open = [&calls, &program, &parameters, open = std::move(open)](const std::string& opened,
                                                                     const std::string& opened_with) {
        // The call and its arguments are recorded before the caller's own function runs, so they
        // are there even if that function throws.
        calls.push_back("open");
        program = opened;
        parameters = opened_with;
        if (open) open(opened, opened_with);
      },
      .exit_process = [&calls](int status) { calls.push_back("exit " + std::to_string(status)); },
  };
}

std::expected<void, std::string> hand_off_bytes(std::string_view package, const Version& version,
                                                const std::string& product_name, update::PackageInstaller& installer,
                                                const update::StepCallback& enter, std::stop_token stop) {
  auto folder = update::HandOffFolder::make(product_name, version);
  if (!folder) return std::unexpected(folder.error());
  // The package has to be in the folder before install() is called, since the installer is given
  // the folder and not the bytes.
  write_file(folder->package_file(), package);
  auto handed = installer.install(*folder, version, enter, stop);
  // Only the text of the error is kept; a test that needs the error's other details has to call
  // the installer itself.
  if (!handed) return std::unexpected(std::move(handed.error().text));
  return {};
}

std::expected<void, std::string> hand_off_bytes(std::string_view package, const Version& version,
                                                const update::InstallSettings& install,
                                                const update::SetupProgramParts& parts) {
  const auto installer = update::make_installer(parts, install);
  // The folder is named after the same product name that the installer was configured with, and
  // the steps and stop token keep their defaults.
  return hand_off_bytes(package, version, install.product_name, *installer);
}

// Needs at least one entry, because libzip leaves no file behind for an archive without any.
std::string make_zip(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  const auto path = dir.path() / "archive.zip";
  int error = 0;
  // libzip takes UTF-8 names on every platform.
  zip_t* archive = zip_open(path_text(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& entry : entries) {
    zip_int64_t index;
    if (entry.name.ends_with('/')) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip does not copy the bytes here and reads them only in zip_close, so the entries must
      // stay alive and unchanged until then.
      zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // zip_file_add takes over the source only when it succeeds; after a failure it still belongs
      // to the caller.
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) throw std::runtime_error(std::string("adding a zip entry failed: ") + zip_strerror(archive));
    const auto at = static_cast<zip_uint64_t>(index);
    // ZIP keeps the Unix mode in the upper 16 bits of the external attributes: 0120777 is 0xA1FF,
    // which is stored as 0xA1FF0000.
    if (entry.unix_mode && zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, *entry.unix_mode << 16) != 0) {
      throw std::runtime_error("setting zip attributes failed");
    }
    if (entry.encrypted && zip_file_set_encryption(archive, at, ZIP_EM_TRAD_PKWARE, "secret") != 0) {
      throw std::runtime_error(std::string("setting zip encryption failed: ") + zip_strerror(archive));
    }
  }
  // The archive is written to disk at this point, so the file can be read back only afterwards,
  // and before the scratch folder goes at the end of the function.
  if (zip_close(archive) != 0) throw std::runtime_error(std::string("zip_close failed: ") + zip_strerror(archive));
  return read_file(path);
}

}  // namespace tsy::testing
