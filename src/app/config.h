// The fixed configuration compiled into the program: identity, windows, rights and update settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace tsy {

enum class InstallMode { BasicUi, Quiet, Passive };

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the two-line minisign public-key file
  // Windows: the name an installer's Authenticode signer must have (its certificate's simple
  // display name); empty: the running program's own signer's name.
  std::string publisher;
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  InstallMode install_mode = InstallMode::Passive;
  std::vector<std::string> installer_args;
  std::string target;               // the release feed's name of this build's system: "linux", "windows"
  std::string arch;                 // the release feed's name of this build's architecture
  std::string bundle_type;          // "nsis", "msi", "deb", ..., "unknown"
  std::uint64_t max_package_size;   // bytes; larger bodies are refused
  std::uint64_t max_feed_size;      // bytes; a larger release-feed body is refused
  // A package's signed trusted comment must name its version and platform
  // ("version:<v>", "platform:<key>"); named ones are always checked.
  bool require_bound_signatures = false;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string package_description;
  // One line saying what the program does, as the desktop entry and AppStream say it.
  std::string summary;
  platform::WindowSpec main_window;
  // How long a stop of the backend gives its processes to save and end before SIGKILL.
  std::chrono::milliseconds backend_stop_grace;
  UpdaterConfig updater;
};

// Builds the configuration from the values fixed at build time. Fails only when a build
// setting breaks the update client's rules (for example a non-https endpoint).
std::expected<Config, std::string> make_config();

}  // namespace tsy
