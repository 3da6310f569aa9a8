/*
 * Installs versions side by side under one root and switches between them through a symbolic link.
 * New folders and links are first made under hidden names in that same root, so putting them in
 * place is a rename within one file system, followed by a sync of the root. unpack_version leaves
 * "current" alone; point_current_at makes an unpacked version the one that starts, and keep_only
 * clears out the rest.
 */
#include "bundle/user_bundle.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "bundle/rollback_note.h"
#include "bundle/tar_reader.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "util/system_message.h"

namespace tsy::bundle {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCurrent = "current";

// The name becomes one path component under the root: a slash could lead elsewhere, a leading dot
// covers "..", and the hidden work folders, and "current" is the link. "1.2.0" passes.
bool plain_folder_name(const std::string& name) {
  return !name.empty() && !name.starts_with('.') && name.find('/') == std::string::npos && name != kCurrent;
}

std::expected<void, std::string> sync_path(const fs::path& path) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A read-only descriptor is enough for fsync and is the only kind a folder can be opened with.
  if (!fd || ::fsync(fd.get()) != 0) return std::unexpected(path.string() + ": " + os_error_text(errno));
  return {};
}

// Files are synced as they are written; this makes their names durable.
std::expected<void, std::string> sync_folders(const fs::path& top) {
  std::error_code error;
  for (fs::recursive_directory_iterator walk(top, error), end; !error && walk != end; walk.increment(error)) {
    if (walk->is_directory(error)) {
      if (auto synced = sync_path(walk->path()); !synced) return synced;
    }
  }
  if (error) return std::unexpected(os_error_text(error.value()));
  // The walk does not yield `top` itself, so its own entries are synced here.
  return sync_path(top);
}

std::expected<fs::path, std::string> make_hidden_sibling(const fs::path& root, const std::string& prefix) {
  std::string name = (root / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the X's in place, so `name` must be writable and holds the created folder's
  // path afterwards.
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(os_error_text(errno));
  return fs::path(name);
}

}  // namespace

std::expected<std::string, std::string> current_version(const fs::path& root) {
  std::error_code error;
  const fs::path target = fs::read_symlink(root / kCurrent, error);
  if (error) return std::unexpected(os_error_text(error.value()));
  // Only the link's text is read: the folder it names may be missing. The last component is taken,
  // so a relative or an absolute target gives the same version.
  return target.filename().string();
}

std::expected<void, std::string> unpack_version(const fs::path& root, const fs::path& archive,
                                                const std::string& version, std::uint64_t max_size,
                                                std::stop_token stop) {
  if (!plain_folder_name(version)) return std::unexpected("not a version folder name: " + version);
  // On a first install there is no link; the fallback is empty and cannot equal `version`, which
  // was just checked to be non-empty.
  if (current_version(root).value_or("") == version) return std::unexpected(version + " is the current version");
  std::error_code error;
  fs::create_directories(root, error);
  if (error) return std::unexpected(os_error_text(error.value()));
  auto incoming = make_hidden_sibling(root, ".incoming-");
  if (!incoming) return std::unexpected(incoming.error());
  // Collecting the steps in one lambda gives every failure in them the same clean-up below.
  auto unpacked = [&]() -> std::expected<void, std::string> {
    if (auto extracted = extract_tar_gz(archive, *incoming, max_size, stop); !extracted) return extracted;
    struct stat program {};
    const fs::path program_path = *incoming / kProgramName;
    // lstat does not follow links, so a link in the program's place is refused, as is a file its
    // owner cannot execute.
    if (::lstat(program_path.c_str(), &program) != 0 || !S_ISREG(program.st_mode) || (program.st_mode & S_IXUSR) == 0) {
      return std::unexpected(std::string("the bundle holds no program named ") + kProgramName);
    }
    // Synced before the rename, so that a folder seen under its version name after a power cut has
    // its contents.
    if (auto synced = sync_folders(*incoming); !synced) return synced;
    // A folder of this version left by an attempt that failed or was rolled back (the
    // current version was refused above).
    const fs::path destination = root / version;
    // rename cannot replace a folder that has entries, so an old one must go first. A missing one
    // is no error.
    fs::remove_all(destination, error);
    if (error) return std::unexpected(os_error_text(error.value()));
    fs::rename(*incoming, destination, error);
    if (error) return std::unexpected(os_error_text(error.value()));
    return sync_path(root);
  }();
  if (!unpacked) fs::remove_all(*incoming, error);
  return unpacked;
}

std::expected<void, std::string> point_current_at(const fs::path& root, const std::string& version) {
  if (!plain_folder_name(version)) return std::unexpected("not a version folder name: " + version);
  std::error_code error;
  if (!fs::is_directory(root / version, error)) return std::unexpected(version + " is not installed");
  // mkdtemp only reserves a fresh name; the link takes its place.
  auto reserved = make_hidden_sibling(root, ".current-");
  if (!reserved) return std::unexpected(reserved.error());
  // The result needs no check: if the name is still taken, creating the link fails and sets
  // `error` itself.
  fs::remove(*reserved, error);
  // The target is the bare version name, resolved relative to the root, so the link still holds if
  // the whole root is moved.
  fs::create_directory_symlink(version, *reserved, error);
  if (!error) fs::rename(*reserved, root / kCurrent, error);
  if (error) {
    // The text is taken before the clean-up overwrites `error`.
    const std::string text = os_error_text(error.value());
    fs::remove(*reserved, error);
    return std::unexpected(text);
  }
  return sync_path(root);
}

// `keep` must name the current version too: the "current" link is spared, but not the folder it
// points to. Plain files under other names stay.
void keep_only(const fs::path& root, const std::vector<std::string>& keep) {
  std::error_code error;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name == kCurrent || name == kRollbackNoteFile || std::ranges::find(keep, name) != keep.end()) continue;
    if (name.starts_with(".incoming-") || name.starts_with(".current-") || it->is_directory(error)) {
      doomed.push_back(it->path());
    }
  }
  // Removal waits until the listing is done, so the folder does not change under the iterator. One
  // failure does not stop the others.
  for (const auto& path : doomed) fs::remove_all(path, error);
}

}  // namespace tsy::bundle
