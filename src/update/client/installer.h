// Installer hand-off: turn a verified package into the installed program. On Windows: an
// installer file started with the install-mode arguments, then the program ends. On Linux:
// a per-user bundle unpacked beside the running version and switched to, or a Debian
// package handed to the package manager; then the program restarts into the new version.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "platform/owned_dir.h"
#include "update/client/update_client.h"

namespace tsy::update {

// What the hand-off does to the rest of the program, in this order. In the program these
// take the windows away and stop the backend runtime (returning once it has ended), run the
// shell's pre-exit cleanup, start the installer through the platform's "open" and end the
// process; tests record them. The hand-off runs on the install task, not the window's
// thread. `exit_process` does not return in the program; when it does, the hand-off reports
// success.
struct HandOffHooks {
  std::function<void()> stop_backend;
  std::function<void()> cleanup_before_exit;
  std::function<void(const std::string& program, const std::string& parameters)> open;
  std::function<void(int status)> exit_process;

  // Linux. `restart` starts the program again (after a package install, the new version);
  // `hand_over` starts `argv` in the program's place. Both run the pre-exit cleanup, give up
  // the running instance and end the process; neither returns in the program.
  std::function<void()> restart{};
  std::function<void(const std::vector<std::string>& argv)> hand_over{};
  // Per-user bundles: the root of the installed versions and the program that watches the
  // new version's first start ("tsy-update-watcher" beside the running program).
  std::filesystem::path user_bundle_root{};
  std::filesystem::path watcher{};
  // Debian packages: runs the package manager and waits for it (bounded); its failure text.
  std::function<std::expected<void, std::string>(const std::vector<std::string>& argv)> run_command{};
};

// How this build installs a verified package: its configuration and the program's arguments.
struct InstallSettings {
  std::string product_name{};
  std::string bundle_type{};  // "linux-user", "deb", or a Windows installer
  InstallMode install_mode = InstallMode::Passive;
  std::vector<std::string> installer_args{};
  std::vector<std::string> program_args{};  // the shell's own arguments, without the program path
  std::uint64_t max_package_size = 0;      // the most an unpacked package may hold
};

enum class PackageKind { Zip, Nsis, Msi, Gzip, Deb };

// Recognised from the first bytes; nullopt for anything else.
std::optional<PackageKind> package_kind(std::string_view package);

// The hand-off's fresh private temporary directory "<Product>-<version>-updater-XXXXXX"
// (mode 0700; see hand_off_folder_prefix), owned by this process as platform::OwnedTempDir
// says, so that a start after a kill removes it. Removed with everything in it when the
// object goes, unless kept.
class HandOffFolder {
 public:
  static std::expected<HandOffFolder, std::string> make(const std::string& product_name, const Version& version);

  const std::filesystem::path& path() const { return dir_.path(); }
  // Where the package is downloaded to: "<Product>-<version>-package".
  std::filesystem::path package_file() const;
  // The installer was started: it owns the directory from now on.
  void keep() { dir_.give_away(); }
  // Removes the directory now, for a hand-off that ends the process without unwinding.
  void remove() { dir_.remove(); }

 private:
  HandOffFolder(platform::OwnedTempDir dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
  platform::OwnedTempDir dir_;
  std::string name_;  // "<Product>-<version>"
};

// NSIS: the mode's arguments, "/UPDATE", "/ARGS", the program's arguments, the installer arguments.
std::vector<std::string> nsis_arguments(InstallMode mode, const std::vector<std::string>& program_args,
                                        const std::vector<std::string>& installer_args);
// MSI: "/i", the quoted path, the mode's argument, "/promptrestart", the installer
// arguments, "AUTOLAUNCHAPP=True", and LAUNCHAPPARGS="…" with the escaped program arguments.
std::vector<std::string> msi_arguments(std::string_view quoted_path, InstallMode mode,
                                       const std::vector<std::string>& program_args,
                                       const std::vector<std::string>& installer_args);
// One program argument as it appears inside LAUNCHAPPARGS="…".
std::string escape_launch_argument(std::string_view argument);
// $SYSTEMROOT\System32\msiexec.exe when SYSTEMROOT is set and valid UTF-8, else msiexec.exe.
std::string msiexec_path(const std::optional<std::string>& systemroot);

// Extracts the archive file `archive` into `directory`. Refuses (before writing anything) entries whose
// paths would leave it (absolute, "..", backslashes, drive letters), symbolic links and
// other special files, encrypted entries, and entries whose sizes add up to more than
// `max_size`; an entry longer than its recorded size stops the extraction. A stop requested
// on `stop` ends it with kUnpackStopped (util/archive_paths.h) before the next entry or the
// next 64 KiB of one; `directory` may then hold part of the archive.
std::expected<void, std::string> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& directory,
                                             std::uint64_t max_size, std::stop_token stop = {});

struct Installer {
  PackageKind kind;  // Nsis or Msi
  std::filesystem::path path;
};

// The first regular file at the top of `directory`, in byte order of the names, whose
// extension is exactly "exe" or "msi".
std::expected<Installer, std::string> find_installer(const std::filesystem::path& directory);

// The program and the parameter string handed to "open".
struct Launch {
  std::string program;
  std::string parameters;
};
Launch installer_launch(const Installer& installer, const InstallSettings& settings,
                        const std::optional<std::string>& systemroot);

// The installs a system has of its own, for bundle types that name them: on Linux the
// per-user bundle ("linux-user") and the Debian package ("deb"), as hand_off() below says;
// Windows has none (its installers are started like any other). nullopt for a bundle type
// the system has no install of its own for; else the outcome, as hand_off()'s.
std::optional<std::expected<void, ClientError>> install_by_bundle_type(HandOffFolder& folder, const Version& version,
                                                                       const InstallSettings& settings,
                                                                       const HandOffHooks& hooks,
                                                                       const StepCallback& enter,
                                                                       std::optional<PackageKind> kind,
                                                                       std::stop_token stop);

// Installs the verified package of `version` in `folder.package_file()` by the bundle type:
// - "linux-user": a gzip tar unpacked as the new version of the per-user bundle, "current"
//   switched to it, then the program hands over to the watcher of its first start
//   ("<watcher> ROOT PREVIOUS NEW -- <program arguments>");
// - "deb": a Debian package installed with "pkexec apt-get install -y <file>" (arguments
//   as a vector, no shell), then the program restarts;
// - otherwise (Windows): turned into the installer (a plain installer is renamed
//   "<Product>-<version>-installer.exe" or ".msi"; an archive is extracted beside it and then
//   removed) and started through the hooks, keeping the folder.
// `enter` is asked before unpacking (Unpacking, for the bundle and an archive) and before
// the hand-off (Installing); a refusal ends the call with kind Cancelled, and what was
// unpacked goes again. A stop requested on `stop` while unpacking ends the unpacking within
// one read and the call likewise. Returns only on failure or refusal, or when the hooks
// return; on failure the folder is left to its owner, who removes it. Failures have kind
// Install. Runs on the calling thread.
std::expected<void, ClientError> hand_off(HandOffFolder& folder, const Version& version, const InstallSettings& settings,
                                          const HandOffHooks& hooks, const StepCallback& enter, std::stop_token stop);

}  // namespace tsy::update
