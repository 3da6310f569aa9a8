/*
 * Turns a downloaded package into a started installer. hand_off reads the first bytes to tell the
 * package's kind, lets install_by_bundle_type take the package if it can, and otherwise unpacks a
 * zip or renames a plain installer inside the hand-off folder. The resulting Installer becomes a
 * program and one parameter string, which go to the hooks after the backend has stopped. Failures
 * travel upwards as text and become a ClientError in hand_off, where a requested stop is told
 * apart from a real failure.
 */
#include "update/client/installer.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/launcher.h"
#include "util/archive_paths.h"
#include "util/c_handle.h"
#include "util/path_text.h"
#include "util/system_message.h"
#include "util/text_form.h"

namespace tsy::update {
namespace {

using Archive = CHandle<zip_t, zip_discard>;
using Entry = CHandle<zip_file_t, zip_fclose>;

// The detail is copied into a string of its own because the text from zip_error_strerror belongs
// to the error object. Codes without a case of their own count as a malformed archive.
std::string archive_error(zip_error_t* error) {
  const std::string detail = zip_error_strerror(error);
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_WRITE:
    case ZIP_ER_TELL:
    case ZIP_ER_MEMORY: return "i/o error";
    case ZIP_ER_NOENT: return "specified file not found in archive";
    case ZIP_ER_EXISTS: return "invalid Zip archive: duplicate entry names";
    case ZIP_ER_WRONGPASSWD: return "provided password is incorrect";
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_OPNOTSUPP: return "unsupported Zip archive: " + detail;
    default: return "invalid Zip archive: " + detail;
  }
}

// For errors that have no open archive to ask: a failed zip_open, or a code chosen here. The text
// is built before zip_error_fini releases what the error object holds.
std::string archive_error(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = archive_error(&error);
  zip_error_fini(&error);
  return text;
}

// File type bits of an entry made on a Unix system: 0 (none recorded), a regular file or a
// directory pass; symbolic links, devices, sockets and pipes do not.
bool plain_entry(zip_t* archive, zip_uint64_t index) {
  // For an entry made on Unix the upper 16 bits of the attributes hold the file mode. For example
  // 0xA1FF0000 shifted gives 0120777, whose type 0120000 is a symbolic link and is refused;
  // 0x81A40000 gives 0100644, a regular file. When the attributes can't be read the entry is
  // refused as well.
  constexpr zip_uint32_t kTypeMask = 0170000, kRegular = 0100000, kDirectory = 0040000;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  if (system != ZIP_OPSYS_UNIX) return true;
  const zip_uint32_t type = (attributes >> 16) & kTypeMask;
  return type == 0 || type == kRegular || type == kDirectory;
}

std::string msi_mode_argument(InstallMode mode) {
  switch (mode) {
    case InstallMode::BasicUi: return "/qb+";
    case InstallMode::Quiet: return "/quiet";
    case InstallMode::Passive: return "/passive";
  }
  // An enum class can hold a value outside its named ones; this return keeps such a value from
  // running off the end of the function.
  return "/passive";
}

// Puts one blank between items and adds no quoting; msi_arguments therefore escapes the program's
// arguments before it joins them. An empty list gives an empty string.
std::string join(const std::vector<std::string>& items) {
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += items[i];
  }
  return joined;
}

// Copies one entry in pieces of at most 64 KiB, so memory use doesn't grow with the entry. On
// failure the part already written stays in the directory; cleaning up is left to the folder's
// owner.
std::expected<void, std::string> extract_entry(zip_t* archive, zip_uint64_t index, const zip_stat_t& stat,
                                               const std::filesystem::path& target, std::stop_token stop) {
  Entry entry(zip_fopen_index(archive, index, 0));
  if (!entry) return std::unexpected(archive_error(zip_get_error(archive)));
  const auto file = platform::create_private_file(target);
  if (!file) {
    // An existing target is taken as a second entry of the same name, since extraction starts in a
    // fresh folder. On a file system that ignores case, names that differ only in case meet here
    // too, as does an entry named like the package file in that folder.
    if (file.error() == EEXIST) return std::unexpected("invalid Zip archive: duplicate entry " + std::string(stat.name));
    return std::unexpected(os_error_text(file.error()));
  }
  std::vector<char> buffer(64 * 1024);
  zip_uint64_t written = 0;
  for (;;) {
    // A large entry takes seconds: a cancel must not wait for its end.
    if (stop.stop_requested()) return std::unexpected(kUnpackStopped);
    const zip_int64_t count = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (count < 0) return std::unexpected(archive_error(zip_file_get_error(entry.get())));
    if (count == 0) break;
    written += static_cast<zip_uint64_t>(count);
    // The size limit in extract_zip was checked against recorded sizes, so the real length must be
    // held to them. The test comes before the write: the piece that goes over is never written.
    if (written > stat.size) {
      return std::unexpected("invalid Zip archive: entry " + std::string(stat.name) + " is longer than its recorded size");
    }
    if (!platform::write_all(file->get(), std::string_view(buffer.data(), static_cast<size_t>(count)))) {
      // errno must be read straight after the failed write, before another call can change it.
      return std::unexpected(os_error_text(errno));
    }
  }
  return {};
}

}  // namespace

// The lengths are spelled out for the byte signatures, so the comparison doesn't hang on where a
// literal ends. Input shorter than a signature just doesn't match it, and an empty package gives
// nullopt. Any file that begins with "MZ" counts as Nsis.
std::optional<PackageKind> package_kind(std::string_view package) {
  const bool zip = package.starts_with(std::string_view("PK\x03\x04", 4)) ||
                   package.starts_with(std::string_view("PK\x05\x06", 4)) ||
                   package.starts_with(std::string_view("PK\x07\x08", 4)) ||
                   package.starts_with(std::string_view("PK00PK\x03\x04", 8));
  if (zip) return PackageKind::Zip;
  if (package.starts_with("MZ")) return PackageKind::Nsis;
  if (package.starts_with("\x1f\x8b")) return PackageKind::Gzip;
  if (package.starts_with("!<arch>\n")) return PackageKind::Deb;
  if (package.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))) return PackageKind::Msi;
  return std::nullopt;
}

// BasicUi adds no mode arguments, so its list begins with "/UPDATE". Passive with the program
// argument --tray and no installer arguments joins to: /P /R /UPDATE /ARGS --tray.
std::vector<std::string> nsis_arguments(InstallMode mode, const std::vector<std::string>& program_args,
                                        const std::vector<std::string>& installer_args) {
  std::vector<std::string> arguments;
  if (mode == InstallMode::Quiet) arguments = {"/S", "/R"};
  if (mode == InstallMode::Passive) arguments = {"/P", "/R"};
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
  // The whole property is one item with its own outer quotes, and the escaped arguments use
  // doubled quotes inside it. The arguments "a b" and "c" give LAUNCHAPPARGS="""a b"" c"; without
  // arguments the value is empty.
  arguments.push_back("LAUNCHAPPARGS=\"" + join(escaped) + "\"");
  return arguments;
}

// Inside a quoted property value msiexec reads two quotes as one literal quote, so each quote
// meant for the program is doubled. An empty argument becomes four quotes, which arrive as an
// empty quoted pair instead of vanishing. Text without blanks or quotes passes unchanged.
std::string escape_launch_argument(std::string_view argument) {
  if (argument.empty()) return "\"\"\"\"";
  if (argument.find_first_of(" \"") == std::string_view::npos) return std::string(argument);
  std::string text;
  for (char c : argument) {
    if (c == '"') {
      // Four quotes arrive as two, which inside a quoted argument stand for one literal quote.
      text += "\"\"\"\"";
    } else {
      text += c;
    }
  }
  // An option keeps its name outside the quotes: -name=a b becomes -name=""a b"", while a plain a
  // b becomes ""a b"". Replacing quotes above adds no equals sign, so the first one found is still
  // the argument's own.
  const size_t equals = text.find('=');
  if (text.starts_with('-') && equals != std::string::npos) {
    return text.substr(0, equals) + "=\"\"" + text.substr(equals + 1) + "\"\"";
  }
  return "\"\"" + text + "\"\"";
}

std::string msiexec_path(const std::optional<std::string>& systemroot) {
  // utf8_lossy gives back the same text only if it had nothing to replace, so this comparison is
  // the test for valid UTF-8.
  if (systemroot && utf8_lossy(*systemroot) == *systemroot) return *systemroot + "\\System32\\msiexec.exe";
  return "msiexec.exe";
}

std::expected<void, std::string> extract_zip(const std::filesystem::path& archive_file,
                                             const std::filesystem::path& directory, std::uint64_t max_size,
                                             std::stop_token stop) {
  int code = 0;
  // libzip takes UTF-8 names on every platform.
  Archive archive(zip_open(path_text(archive_file).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!archive) return std::unexpected(archive_error(code));

  // Every entry is checked before anything is written.
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  // A negative count is raised to 0 first; cast directly, it would ask for an enormous vector. The
  // records are kept for the second pass, and their name pointers belong to the archive, which
  // must stay open until that pass ends.
  std::vector<zip_stat_t> stats(static_cast<size_t>(std::max<zip_int64_t>(count, 0)));
  std::uint64_t total = 0;
  for (zip_uint64_t index = 0; index < stats.size(); ++index) {
    zip_stat_t& stat = stats[index];
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0) return std::unexpected(archive_error(zip_get_error(archive.get())));
    const std::string_view name = stat.name;
    if (!safe_entry_name(name)) {
      return std::unexpected("invalid Zip archive: entry " + std::string(name) + " leaves the extraction directory");
    }
    if (!plain_entry(archive.get(), index)) {
      return std::unexpected("unsupported Zip archive: entry " + std::string(name) +
                             " is a symbolic link or a special file");
    }
    if (stat.encryption_method != ZIP_EM_NONE) return std::unexpected(archive_error(ZIP_ER_NOPASSWD));
    // Compares with the room that is left instead of adding first, so a huge recorded size can't
    // wrap the sum around. With max_size 100 and total 70, an entry of 30 passes and one of 31 is
    // refused.
    if (stat.size > max_size - std::min(total, max_size)) {
      return std::unexpected("unsupported Zip archive: the entries hold more than " + std::to_string(max_size) +
                             " bytes");
    }
    total += stat.size;
  }

  for (zip_uint64_t index = 0; index < stats.size(); ++index) {
    if (stop.stop_requested()) return std::unexpected(kUnpackStopped);
    const std::string_view name = stats[index].name;
    // Names are UTF-8 (libzip turns those of other archives into UTF-8 too).
    const std::filesystem::path target = directory / path_from_text(name);
    std::error_code made;
    // A trailing slash marks a directory entry, which has no content to extract. A directory that
    // already exists is no error.
    if (name.ends_with('/')) {
      std::filesystem::create_directories(target, made);
      if (made) return std::unexpected(os_error_text(made.value()));
      continue;
    }
    // An archive need not list the parent directories of its files, or may list them later, so
    // they are made here as needed.
    std::filesystem::create_directories(target.parent_path(), made);
    if (made) return std::unexpected(os_error_text(made.value()));
    if (auto extracted = extract_entry(archive.get(), index, stats[index], target, stop); !extracted) return extracted;
  }
  return {};
}

std::expected<Installer, std::string> find_installer(const std::filesystem::path& directory) {
  // The platform's listing takes long paths on Windows.
  auto entries = platform::list_folder(directory);
  if (!entries) return std::unexpected(entries.error().with_code());
  std::vector<std::filesystem::path> files;
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.kind == platform::EntryKind::file) files.push_back(directory / entry.name);
  }
  // Sorting makes the choice independent of the order in which the system lists the folder. The
  // name decides before the kind: a.msi wins over b.exe. The extension test is case-sensitive, so
  // Setup.EXE is passed over.
  std::ranges::sort(files, {}, [](const auto& path) { return path_text(path.filename()); });
  for (const auto& path : files) {
    const auto extension = path_text(path.extension());
    if (extension == ".exe") return Installer{.kind = PackageKind::Nsis, .path = path};
    if (extension == ".msi") return Installer{.kind = PackageKind::Msi, .path = path};
  }
  return std::unexpected(std::string("binary for the current target not found in the archive"));
}

// An MSI is not a program itself, so msiexec is started and the quoted path goes into its
// parameters. Otherwise the installer file is the program, and systemroot plays no part.
Launch installer_launch(const Installer& installer, const InstallSettings& settings,
                        const std::optional<std::string>& systemroot) {
  if (installer.kind == PackageKind::Msi) {
    const std::string quoted = "\"" + path_text(installer.path) + "\"";
    return {.program = msiexec_path(systemroot),
            .parameters =
                join(msi_arguments(quoted, settings.install_mode, settings.program_args, settings.installer_args))};
  }
  return {.program = path_text(installer.path),
          .parameters = join(nsis_arguments(settings.install_mode, settings.program_args, settings.installer_args))};
}

std::expected<HandOffFolder, std::string> HandOffFolder::make(const std::string& product_name, const Version& version) {
  const std::string name = product_name + "-" + version.to_string();
  auto directory = platform::OwnedTempDir::make(hand_off_folder_prefix(product_name, version.to_string()));
  if (!directory) return std::unexpected(directory.error());
  return HandOffFolder(std::move(*directory), name);
}

std::filesystem::path HandOffFolder::package_file() const { return path() / (name_ + "-package"); }

std::expected<void, ClientError> hand_off(HandOffFolder& folder, const Version& version, const InstallSettings& settings,
                                          const HandOffHooks& hooks, const StepCallback& enter, std::stop_token stop) {
  const auto package = folder.package_file();
  // The first 8 bytes tell the kind.
  const auto head = platform::read_regular_file(package, 7);
  if (!head) return install_failure(head.error().text);
  const auto kind = package_kind(*head);
  // Comes before the kind is judged, so an unrecognised package reaches it as nullopt. An empty
  // result means the bundle type has no install of its own here, and the steps below go on.
  if (auto installed = install_by_bundle_type(folder, version, settings, hooks, enter, kind, stop)) return *installed;
  if (!kind || *kind == PackageKind::Gzip || *kind == PackageKind::Deb) return install_failure("invalid updater binary format");

  std::expected<Installer, std::string> installer;
  if (*kind == PackageKind::Zip) {
    if (!enter(InstallStep::Unpacking)) return std::unexpected(install_cancelled());
    if (auto extracted = extract_zip(package, folder.path(), settings.max_package_size, stop); !extracted) {
      // A stop makes extract_zip fail like any other error; asking the token again turns that into
      // a cancellation. A real failure that coincides with a stop is reported as cancelled too.
      if (stop.stop_requested()) return std::unexpected(install_cancelled());
      return install_failure(extracted.error());
    }
    std::error_code ignored;
    std::filesystem::remove(package, ignored);  // only the extracted files are needed now
    // Only the top level is searched, so an installer in a subdirectory of the archive is not
    // found.
    installer = find_installer(folder.path());
  } else {
    const auto path = folder.path() / (settings.product_name + "-" + version.to_string() + "-installer" +
                                       (*kind == PackageKind::Msi ? ".msi" : ".exe"));
    // The verified file itself becomes the installer: no second copy.
    std::error_code renamed;
    std::filesystem::rename(package, path, renamed);
    if (renamed) return install_failure(os_error_text(renamed.value()));
    installer = Installer{.kind = *kind, .path = path};
  }
  if (!installer) return install_failure(installer.error());
  // The last point at which the caller can refuse: after this neither enter nor stop is asked
  // again.
  if (!enter(InstallStep::Installing)) return std::unexpected(install_cancelled());

  const std::optional<std::string> systemroot = platform::process_env()("SYSTEMROOT");
  const Launch launch = installer_launch(*installer, settings, systemroot);

  // A running backend keeps files open that the installer must replace.
  folder.keep();
  // The folder is given up before the hooks run, because the installer is started from a file in
  // it and the folder must outlast this process, even where the hooks return.
  hooks.stop_backend();
  hooks.cleanup_before_exit();
  hooks.open(launch.program, launch.parameters);
  hooks.exit_process(0);
  return {};
}

}  // namespace tsy::update
