// Real parts for the update client's tests: a scripted HTTPS server on 127.0.0.1 with a
// test CA made at start, minisign key pairs and signatures made by the minisign tool,
// ZIP archives written with libzip, scratch directories.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_dir.h"
#include "test_process.h"
#include "update/client/update_client.h"

namespace tsy::testing {

// Runs a shell command; returns its exit status.
int run(const std::string& command);
// A single-quoted shell word.
std::string shell_quote(std::string_view text);

// The feed server (feed_server.js) under node, started once per test process with its own
// certificates; SSL_CERT_FILE points at its CA from then on (CURL_CA_BUNDLE is unset, and
// NO_PROXY keeps 127.0.0.1 away from any proxy in the environment).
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

  std::filesystem::path ca_file() const { return dir_.path() / "ca.crt"; }
  std::filesystem::path other_ca_file() const { return dir_.path() / "other-ca.crt"; }

  // Replaces the routes (see feed_server.js) and forgets the requests seen so far.
  void set_routes(const nlohmann::json& routes);
  std::vector<nlohmann::json> requests() const;

 private:
  FeedServer();
  TempDir dir_;
  int pid_ = -1;
  int stdin_fd_ = -1;
  int https_ = 0, wrong_host_ = 0, http_ = 0, closed_ = 0, silent_ = 0;
};

// Lets every step of an install start.
inline const update::StepCallback kEveryStep = [](update::InstallStep) { return true; };

// A trusted comment that binds a signature to `version` on `platform`, as `tsy-release sign`
// writes it. Packages offered as 1.0.0 by a build of the default bundle type are signed so.
std::string bound_comment(const std::string& version = "1.0.0", const std::string& platform = "linux-x86_64");

// A minisign key pair made with the minisign tool (no password).
class MinisignKey {
 public:
  MinisignKey();
  // base64 of the public-key file, as the configuration holds it.
  std::string pubkey_text() const;
  // base64 of the signature file the tool writes for `data` ("ED" unless `legacy`).
  std::string sign(std::string_view data, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:1700000000\tfile:package") const;
  // The signature file itself, for tests that edit it.
  std::string signature_file(std::string_view data, bool legacy = false,
                             const std::string& trusted_comment = "timestamp:1700000000\tfile:package") const;

 private:
  TempDir dir_;
};

struct ZipEntry {
  std::string name;  // ends in "/" for a directory
  std::string data = {};
  std::optional<std::uint32_t> unix_mode = {};  // e.g. 0120777 for a symbolic link
  bool encrypted = false;                  // traditional PKWARE encryption, password "secret"
};

// A ZIP archive with these entries in this order, written by libzip.
std::string make_zip(const std::vector<ZipEntry>& entries);

}  // namespace tsy::testing
