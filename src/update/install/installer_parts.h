// What the program gives the installer of its bundle type: which installer, with only the
// parts of the program it uses. Main chooses (the composition root); the update-client
// module, which alone links the libraries the installers unpack with, builds the installer
// from it (make_installer.h). Each part runs on the install task, not the window's thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "update/publisher_check.h"

namespace tsy::update {

// A setup program (Windows' installers: NSIS, MSI, a ZIP holding one; the package's first
// bytes tell which), started once the backend has stopped, after which the program ends.
struct SetupProgramParts {
  // Takes the windows away and stops the backend runtime, returning once it has ended: a
  // running backend keeps files open that the installer must replace.
  std::function<void()> stop_backend;
  std::function<void()> cleanup_before_exit;  // the shell's pre-exit cleanup
  std::function<void(const std::string& program, const std::string& parameters)> open;
  // Does not return in the program; when it does (tests), the install reports success.
  std::function<void(int status)> exit_process;
  // Where the system checks code signatures (Windows), the installer's publisher is checked
  // before anything starts; this writes the check's record (main: into the event log).
  PublisherRecord record_publisher = [](const std::string&) {};
};

// The per-user bundle ("linux-user"): the new version unpacked beside the running one, then
// the program hands over to the watcher of its first start.
struct UserBundleParts {
  std::filesystem::path root;     // of the installed versions
  std::filesystem::path watcher;  // "tsy-update-watcher" beside the running program
  std::function<void()> stop_backend;
  // Starts `argv` in the program's place: runs the pre-exit cleanup, gives up the running
  // instance and ends the process; does not return in the program.
  std::function<void(const std::vector<std::string>& argv)> hand_over;
};

// The Debian package ("deb"), handed to the package manager; then the program restarts.
struct DebianPackageParts {
  // Runs the package manager and waits for it (bounded); its failure text.
  std::function<std::expected<void, std::string>(const std::vector<std::string>& argv)> run_command;
  std::function<void()> stop_backend;
  // Starts the new version: runs the pre-exit cleanup, gives up the running instance and
  // ends the process; does not return in the program.
  std::function<void()> restart;
};

using InstallerParts = std::variant<SetupProgramParts, UserBundleParts, DebianPackageParts>;

}  // namespace tsy::update
