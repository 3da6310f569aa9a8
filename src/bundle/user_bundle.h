// The per-user installation: each version in a folder of its own under one root
// ($XDG_DATA_HOME/<app id>/app/<version>/), and "current", a symbolic link to the folder of
// the version that starts. Changing versions is one rename of a new link over "current",
// so a start sees either the old or the new version whole, whenever the change is cut
// short. Nothing here touches the folder of a version that may be running.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

namespace tsy::bundle {

inline constexpr const char* kProgramName = "tsy-desktop";

// The root of the installed versions inside the program's per-user data folder.
inline std::filesystem::path user_bundle_root(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "app";
}

// The version "current" names; fails with the system's text when there is none.
std::expected<std::string, std::string> current_version(const std::filesystem::path& root);

// Unpacks the archive into a fresh hidden sibling ".incoming-XXXXXX", checks that it holds
// the program as an executable file, syncs it and renames it to `<root>/<version>`,
// replacing a folder of that name left by an earlier attempt; the current version is
// refused. `version` must be a plain folder name. Nothing is left behind on failure. A stop
// requested on `stop` ends the unpacking as extract_tar_gz says (kUnpackStopped).
std::expected<void, std::string> unpack_version(const std::filesystem::path& root,
                                                const std::filesystem::path& archive, const std::string& version,
                                                std::uint64_t max_size, std::stop_token stop = {});

// Points "current" at `version` (which must be installed) with one rename of a new link.
std::expected<void, std::string> point_current_at(const std::filesystem::path& root, const std::string& version);

// Removes every version folder but those named in `keep` (the rollback note stays), and the
// leftovers of installs that were cut short (".incoming-*", ".current-*"). Errors are ignored: a leftover is
// only space, and the next call tries again.
void keep_only(const std::filesystem::path& root, const std::vector<std::string>& keep);

}  // namespace tsy::bundle
