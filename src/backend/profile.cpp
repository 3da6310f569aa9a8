/*
 * Works out the backend's folders and brings the installed profile in line with the seed shipped
 * among the resources. seed_profile looks at the regular files directly in the seed folder, lets
 * needs_copy decide on each and returns the names it wrote. Files found only in the profile are
 * left alone. The first failure ends the run, and copies made before it stay in place.
 */
#include "backend/profile.h"

#include <cerrno>
#include <limits>
#include <system_error>

#include "platform/files.h"
#include "util/path_text.h"
#include "util/system_message.h"
#include "util/text_form.h"

namespace tsy::backend {
namespace fs = std::filesystem;
namespace {

// Once installed, this file is never compared or overwritten, so local changes to it last.
constexpr std::string_view kCopiedOnlyWhenMissing = "cordis.patch.yml";

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  auto bytes = platform::read_regular_file(path, std::numeric_limits<std::size_t>::max() - 1);
  if (!bytes) return std::unexpected(std::move(bytes.error().text));
  return std::move(*bytes);
}

// Whether the installed copy must be (re)written from the seed.
std::expected<bool, std::string> needs_copy(const fs::path& seed_file, const fs::path& destination) {
  std::error_code error;
  auto status = fs::status(destination, error);
  // A destination whose status cannot be read counts as missing: the copy is tried, and its own
  // failure is the one reported.
  if (error || !fs::exists(status)) return true;
  if (seed_file.filename() == fs::path(kCopiedOnlyWhenMissing)) return false;
  auto installed = read_whole(destination);
  if (!installed) return std::unexpected(installed.error());
  auto shipped = read_whole(seed_file);
  if (!shipped) return std::unexpected(shipped.error());
  // Any difference in content makes the seed win, so a local edit to any other seeded file is
  // overwritten at the next launch.
  return *installed != *shipped;  // string equality compares the lengths first
}

}  // namespace

std::expected<BackendDirs, std::string> resolve_dirs(platform::Shell& shell) {
  auto resource = shell.resource_dir();
  if (!resource) return std::unexpected("resource directory not found: " + resource.error());
  auto data = shell.app_data_dir();
  if (!data) return std::unexpected("data directory not found: " + data.error());
  // With a data folder D, home is D/tsy-home and the profile D/tsy-home/profiles/desktop.
  fs::path home = *data / "tsy-home";
  return BackendDirs{
      .resource = *resource,
      .seed = *resource / "backend" / "profile",
      .home = home,
      .profile = home / "profiles" / "desktop",
  };
}

std::expected<std::vector<std::string>, std::string> seed_profile(const fs::path& seed, const fs::path& profile) {
  std::error_code error;
  fs::create_directories(profile, error);
  if (error) return std::unexpected(error.message());

  // The platform's listing: it takes long paths on Windows and tells links (there any
  // reparse point, junctions too) from what they lead to.
  auto entries = platform::list_folder(seed);
  if (!entries) return std::unexpected(std::move(entries.error().text));
  std::vector<std::string> written;
  int seed_files = 0;
  for (const platform::FolderEntry& entry : *entries) {
    // Links do not count, even when they lead to a regular file.
    if (entry.kind != platform::EntryKind::file) continue;
    // Counted before the copy decision, to tell an empty seed from an up-to-date profile. Three
    // seed files with one changed return one name; three unchanged return an empty list, which is
    // success.
    ++seed_files;

    const fs::path source = seed / entry.name, destination = profile / entry.name;
    auto copy = needs_copy(source, destination);
    if (!copy) return std::unexpected(copy.error());
    if (!*copy) continue;
    if (auto copied = platform::copy_file_over(source, destination); !copied) {
      return std::unexpected(std::move(copied.error().text));
    }
    written.push_back(path_text(entry.name));
  }
  if (seed_files == 0) return std::unexpected("the profile seed directory is empty: " + path_text(seed));
  return written;
}

}  // namespace tsy::backend
