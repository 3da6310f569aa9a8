// Real parts for the update client's tests: a scripted HTTPS server on 127.0.0.1 with a
// test CA, minisign keys and signatures, ZIP archives written with libzip, scratch
// directories.
//
// Signatures come from two places. The checks of compatibility with the minisign tool
// (prehashed and legacy signatures, trusted comments naming a version and a platform, each
// tampering) use keys and signatures the real tool made when the tests were built
// (make_signatures.sh, tool_made()), on every platform. The many tests that sign data of
// their own use MinisignKey: on Linux the minisign tool at run time; under Wine, where there
// is no minisign tool, the project's own minisign-format signer (release/signing.h, whose
// output the release tests check against the real tool), prehashed as the tool signs.
//
// On Linux the server runs under the system's node and its certificates are made when it
// starts; on Windows it runs under the Node.js for Windows of the dependency prefix, a child
// of the test program with pipes that program made, and its certificates were made with
// openssl when the tests were built (make_certs.sh).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/unique_fd.h"
#include "temp_dir.h"
#include "test_process.h"
#include "update/client/package_installer.h"
#include "update/client/update_client.h"
#include "update/install/installer_parts.h"
#include "update/install/make_installer.h"

namespace tsy::testing {

// Runs a shell command; returns its exit status (Linux).
int run(const std::string& command);
// A single-quoted shell word (Linux).
std::string shell_quote(std::string_view text);

// How the TLS library starts its refusal of a certificate from an untrusted CA, and what its
// refusal of a certificate for another host name says (OpenSSL on Linux, Schannel on Windows).
extern const std::string kUntrustedCertificateText;
extern const std::string kWrongHostText;

// The feed server (feed_server.js) under node, started once per test process with its own
// certificates; SSL_CERT_FILE points at its CA from then on (CURL_CA_BUNDLE is unset, and
// NO_PROXY keeps 127.0.0.1 away from any proxy in the environment). The server ends with
// the test process.
class FeedServer {
 public:
  static FeedServer& shared();
  ~FeedServer();

  std::string https_url(std::string_view target) const;      // https://127.0.0.1:<port><target>
  std::string localhost_url(std::string_view target) const;  // https://localhost:<port><target>
  std::string wrong_host_url(std::string_view target) const;
  std::string http_url(std::string_view target) const;
  std::string closed_url(std::string_view target) const;  // nobody listens there
  std::string silent_url(std::string_view target) const;  // accepts, never answers
  // "127.0.0.1:<port>" of the recording CONNECT proxy (feed_server.js), of the port nobody
  // listens on, and of the HTTPS server.
  std::string proxy_address() const;
  std::string closed_address() const;
  std::string https_address() const;

  std::filesystem::path ca_file() const { return certs_ / "ca.crt"; }
  std::filesystem::path other_ca_file() const { return certs_ / "other-ca.crt"; }

  // Replaces the routes (see feed_server.js) and forgets the requests seen so far.
  void set_routes(const nlohmann::json& routes);
  std::vector<nlohmann::json> requests() const;

 private:
  class Process;  // the running server, as each platform holds it

  FeedServer();
  // Reads the ports line the server prints once it listens, and points the environment at
  // its CA.
  void started(const std::string& ports_line);

  TempDir dir_;
  std::filesystem::path certs_;
  std::list<ScopedEnv> environment_;
  std::unique_ptr<Process> process_;
  int https_ = 0, wrong_host_ = 0, http_ = 0, closed_ = 0, silent_ = 0, proxy_ = 0;
};

// The user's system proxy settings, as the programs this process starts from now on read them:
// every https request through the HTTP proxy at `address` ("host:port"), no host bypassed.
// Linux: GNOME's settings (org.gnome.system.proxy, written with the gsettings tool into a
// settings file of the object's own; the desktop named GNOME). Windows: the user's Internet
// Settings in the registry. The old settings come back when the object goes.
class SystemProxySettings {
 public:
  explicit SystemProxySettings(const std::string& address);
  ~SystemProxySettings();
  SystemProxySettings(const SystemProxySettings&) = delete;
  SystemProxySettings& operator=(const SystemProxySettings&) = delete;

 private:
  struct Saved;  // what each platform restores
  std::unique_ptr<Saved> saved_;
};

// Lets every step of an install start.
inline const update::StepCallback kEveryStep = [](update::InstallStep) { return true; };

// The platform key a build of the default bundle type offers its packages under:
// "linux-x86_64", "windows-x86_64".
std::string own_platform_key();

// A trusted comment that binds a signature to `version` on `platform`, as `tsy-release sign`
// writes it. Packages offered as 1.0.0 by a build of the default bundle type are signed so.
std::string bound_comment(const std::string& version = "1.0.0", const std::string& platform = own_platform_key());

// A fresh minisign key pair without a password, its files in a folder of its own (see above
// for who makes it), and prehashed ("ED") signatures made with it.
class MinisignKey {
 public:
  MinisignKey();
  // base64 of the public-key file, as the configuration holds it.
  std::string pubkey_text() const;
  // base64 of the signature file of `data`.
  std::string sign(std::string_view data, const std::string& trusted_comment = "timestamp:1700000000\tfile:package") const;

 private:
  TempDir dir_;  // key.pub, key.sec
};

// A file the minisign tool made when the tests were built; make_signatures.sh lists them.
std::string tool_made(std::string_view name);

struct ZipEntry {
  std::string name;  // ends in "/" for a directory
  std::string data = {};
  std::optional<std::uint32_t> unix_mode = {};  // e.g. 0120777 for a symbolic link
  bool encrypted = false;                  // traditional PKWARE encryption, password "secret"
};

// A setup program's parts that record each call in `calls` ("stop_backend",
// "cleanup_before_exit", "open", "exit <status>") and what "open" was given; `open`, when
// given, then runs as well.
update::SetupProgramParts recording_hooks(std::vector<std::string>& calls, std::string& program, std::string& parameters,
                                     std::function<void(const std::string&, const std::string&)> open = {});

// The hand-off as the client does it: the package written into a fresh hand-off folder of
// `product_name`, which goes again after a failure, and given to `installer`.
std::expected<void, std::string> hand_off_bytes(std::string_view package, const Version& version,
                                                const std::string& product_name, update::PackageInstaller& installer,
                                                const update::StepCallback& enter = kEveryStep,
                                                std::stop_token stop = {});
// The same with the setup program's installer of `install` and `parts`.
std::expected<void, std::string> hand_off_bytes(std::string_view package, const Version& version,
                                                const update::InstallSettings& install,
                                                const update::SetupProgramParts& parts);

// A ZIP archive with these entries in this order, written by libzip.
std::string make_zip(const std::vector<ZipEntry>& entries);
// An archive the zip tool made when the tests were built; make_archives.sh lists them.
std::string zip_tool_made(std::string_view name);

// The file open for reading only, as a descriptor (one of the C library's on Windows).
platform::UniqueFd open_for_reading(const std::filesystem::path& path);

// What the tests look at of their own process: its threads, its open descriptors (Linux) or
// handles (Windows), and whether a module of this file name is loaded.
std::size_t thread_count();
std::size_t open_handle_count();
bool module_loaded(std::string_view file_name);
// The folder's permission bits where the system has them (Linux); nullopt on Windows, where
// a folder takes the access rules of the folder it is in.
std::optional<unsigned> unix_mode(const std::filesystem::path& path);

}  // namespace tsy::testing
