/*
 * Turns a downloaded package into a setup program and starts it in place of the running program.
 * install() reads the package kind, then either unpacks an archive and picks an installer from it
 * or renames the package; from there both routes share the publisher check, the command line, the
 * shutdown and the launch. Failures and cancels return before the backend is stopped, and after
 * that the steps run straight through to the process exit. msiexec takes the program arguments
 * inside one quoted property, NSIS as plain words after /ARGS.
 */
#include "update/install/setup_program_installer.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/folders.h"
#include "update/install/zip_extract.h"
#include "util/path_text.h"
#include "util/system_message.h"
#include "util/text_form.h"

namespace tsy::update {
namespace {

std::string msi_mode_argument(InstallMode mode) {
  switch (mode) {
    case InstallMode::BasicUi: return "/qb+";
    case InstallMode::Quiet: return "/quiet";
    case InstallMode::Passive: return "/passive";
  }
  // Reached by a mode that none of the cases names, which is treated like Passive.
  return "/passive";
}

// Adds no quotes of its own, which is why msi_arguments takes a path that is already quoted and
// escapes each program argument before joining. An empty list gives an empty string.
std::string join(const std::vector<std::string>& items) {
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += items[i];
  }
  return joined;
}

// The archive unpacked beside it, and the installer it holds.
std::expected<Installer, ClientError> unpack_archive(HandOffFolder& folder, const InstallSettings& settings,
                                                     const StepCallback& enter, std::stop_token stop) {
  const auto package = folder.package_file();
  if (!enter(InstallStep::Unpacking)) return std::unexpected(install_cancelled());
  if (auto extracted = extract_zip(package, folder.path(), settings.max_package_size, stop); !extracted) {
    // extract_zip reports a stop as an error text like any other, so the token decides whether the
    // caller sees a cancel or a failure.
    if (stop.stop_requested()) return std::unexpected(install_cancelled());
    return install_failure(extracted.error());
  }
  std::error_code ignored;
  std::filesystem::remove(package, ignored);  // only the extracted files are needed now
  auto installer = find_installer(folder.path());
  if (!installer) return install_failure(installer.error());
  return *installer;
}

// A plain NSIS or MSI installer: the verified file itself becomes the installer, no second copy.
std::expected<Installer, ClientError> name_installer(HandOffFolder& folder, const Version& version, PackageKind kind,
                                                     const InstallSettings& settings) {
  // Product "App" with version text "1.2.3" gives "App-1.2.3-installer.msi" for an MSI. install()
  // passes only Msi or Nsis here, so everything else is ".exe". The new name stays in the same
  // folder, and folder.package_file() no longer names an existing file afterwards.
  const auto path = folder.path() / (settings.product_name + "-" + version.to_string() + "-installer" +
                                     (kind == PackageKind::Msi ? ".msi" : ".exe"));
  std::error_code renamed;
  std::filesystem::rename(folder.package_file(), path, renamed);
  if (renamed) return install_failure(os_error_text(renamed.value()));
  return Installer{.kind = kind, .path = path};
}

}  // namespace

std::vector<std::string> nsis_arguments(InstallMode mode, const std::vector<std::string>& program_args,
                                        const std::vector<std::string>& installer_args) {
  std::vector<std::string> arguments;
  // BasicUi matches neither line, so its list starts directly with "/UPDATE".
  if (mode == InstallMode::Quiet) arguments = {"/S", "/R"};
  if (mode == InstallMode::Passive) arguments = {"/P", "/R"};
  // The order carries meaning: Quiet with program argument "--tray" and installer argument "/X"
  // gives /S /R /UPDATE /ARGS --tray /X.
  arguments.insert(arguments.end(), {"/UPDATE", "/ARGS"});
  arguments.insert(arguments.end(), program_args.begin(), program_args.end());
  arguments.insert(arguments.end(), installer_args.begin(), installer_args.end());
  return arguments;
}

std::vector<std::string> msi_arguments(std::string_view quoted_path, InstallMode mode,
                                       const std::vector<std::string>& program_args,
                                       const std::vector<std::string>& installer_args) {
  std::vector<std::string> arguments{"/i", std::string(quoted_path), msi_mode_argument(mode), "/promptrestart"};
  arguments.insert(arguments.end(), installer_args.begin(), installer_args.end());
  arguments.push_back("AUTOLAUNCHAPP=True");
  std::vector<std::string> escaped;
  for (const auto& argument : program_args) escaped.push_back(escape_launch_argument(argument));
  // The outer quotes keep all program arguments in one property value, and a quote inside them has
  // to be doubled. The arguments "--tray" and "a b" give LAUNCHAPPARGS="--tray ""a b""", and no
  // arguments give LAUNCHAPPARGS="".
  arguments.push_back("LAUNCHAPPARGS=\"" + join(escaped) + "\"");
  return arguments;
}

// Works for two readers in turn: msiexec halves the doubled quotes of the property value, and the
// launched program's command line is then split on what remains. An argument without a space or
// quote needs no change; an empty one becomes four quotes, which leave "" behind, so it still
// counts as an argument.
std::string escape_launch_argument(std::string_view argument) {
  if (argument.empty()) return "\"\"\"\"";
  if (argument.find_first_of(" \"") == std::string_view::npos) return std::string(argument);
  std::string text;
  for (char c : argument) {
    if (c == '"') {
      text += "\"\"\"\"";
    } else {
      text += c;
    }
  }
  // An option keeps its name outside the quotes: --name=a b becomes --name=""a b"", while a plain
  // a b becomes ""a b"". Doubling the quotes above adds no '=', so this is still the first one of
  // the argument.
  const size_t equals = text.find('=');
  if (text.starts_with('-') && equals != std::string::npos) {
    return text.substr(0, equals) + "=\"\"" + text.substr(equals + 1) + "\"\"";
  }
  return "\"\"" + text + "\"\"";
}

std::string msiexec_path(const std::optional<std::string>& systemroot) {
  // Replacing invalid bytes changes the text, so equality with the lossy copy means SYSTEMROOT was
  // valid UTF-8. The bare name below leaves it to the system to locate msiexec.
  if (systemroot && utf8_lossy(*systemroot) == *systemroot) return *systemroot + "\\System32\\msiexec.exe";
  return "msiexec.exe";
}

std::expected<Installer, std::string> find_installer(const std::filesystem::path& directory) {
  // The platform's listing takes long paths on Windows.
  auto entries = platform::list_folder(directory);
  if (!entries) return std::unexpected(entries.error().with_code());
  std::vector<std::filesystem::path> files;
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.kind == platform::EntryKind::file) files.push_back(directory / entry.name);
  }
  // Sorting makes the choice independent of the order in which the folder is listed. With "b.exe"
  // and "a.msi" the MSI wins, because the name decides and not the type.
  std::ranges::sort(files, {}, [](const auto& path) { return path_text(path.filename()); });
  for (const auto& path : files) {
    const auto extension = path_text(path.extension());
    // The comparison is case-sensitive, so "Setup.EXE" is passed over.
    if (extension == ".exe") return Installer{.kind = PackageKind::Nsis, .path = path};
    if (extension == ".msi") return Installer{.kind = PackageKind::Msi, .path = path};
  }
  return std::unexpected(std::string("binary for the current target not found in the archive"));
}

Launch installer_launch(const Installer& installer, const InstallSettings& settings,
                        const std::optional<std::string>& systemroot) {
  if (installer.kind == PackageKind::Msi) {
    // The parameters travel as one string, so a path with spaces would fall apart without these
    // quotes. The NSIS branch passes its path as the program itself, apart from the parameters,
    // and leaves it bare.
    const std::string quoted = "\"" + path_text(installer.path) + "\"";
    return {.program = msiexec_path(systemroot),
            .parameters =
                join(msi_arguments(quoted, settings.install_mode, settings.program_args, settings.installer_args))};
  }
  return {.program = path_text(installer.path),
          .parameters = join(nsis_arguments(settings.install_mode, settings.program_args, settings.installer_args))};
}

std::expected<void, ClientError> SetupProgramInstaller::install(HandOffFolder& folder, const Version& version,
                                                                const StepCallback& enter, std::stop_token stop) {
  const auto kind = read_package_kind(folder.package_file());
  if (!kind) return install_failure(kind.error());
  // Two layers: the expected above covers a file that could not be read, the optional a file that
  // was read but not recognised.
  const std::optional<PackageKind> found = *kind;
  if (!found || *found == PackageKind::Gzip || *found == PackageKind::Deb) {
    return install_failure("invalid updater binary format");
  }
  // For an archive the installer's kind comes from the extension of the file found inside, so from
  // here on installer->kind counts, not *found.
  auto installer = *found == PackageKind::Zip ? unpack_archive(folder, settings_, enter, stop)
                                              : name_installer(folder, version, *found, settings_);
  if (!installer) return std::unexpected(std::move(installer.error()));
  // An empty read_signature_ skips the check. It runs on the final installer file, after unpacking
  // or renaming, since that is the file opened below; a mismatch returns while the backend is
  // still running.
  if (read_signature_) {
    const auto program = platform::executable_path();
    if (!program) return install_failure(program.error());
    if (auto signed_by = check_installer_publisher(installer->path, *program, settings_.publisher,
                                                   parts_.record_publisher, read_signature_);
        !signed_by) {
      return install_failure(signed_by.error());
    }
  }
  // The last point where a cancel takes effect; below it nothing asks `enter` or looks at the stop
  // token.
  if (!enter(InstallStep::Installing)) return std::unexpected(install_cancelled());

  const std::optional<std::string> systemroot = platform::process_env()("SYSTEMROOT");
  const Launch launch = installer_launch(*installer, settings_, systemroot);

  // A running backend keeps files open that the installer must replace.
  folder.keep();
  // The cleanup has to come before exit_process, and the installer has to be opened before it too,
  // because nothing after that call can be counted on to run.
  parts_.stop_backend();
  parts_.cleanup_before_exit();
  parts_.open(launch.program, launch.parameters);
  parts_.exit_process(0);
  return {};
}

}  // namespace tsy::update
