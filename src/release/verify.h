// The publisher's check of a release before upload: every platform entry of a feed manifest
// checked as the program will check it. Any thread may call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsy::release {

struct EntryCheck {
  std::string platform;
  std::optional<std::string> problem;  // none: the entry is fine
  // A Windows package's Authenticode state ("windows-…" entries): a signature Windows
  // refuses is a problem of the entry.
  std::optional<std::string> authenticode;
};

// Reads the manifest with the program's read_manifest (failing with its message), then for
// each platform entry, in key order: the package named by the last segment of its URL,
// found in `dir` and at most `max_package_size` bytes; its signature checked with the
// program's verify_signature against `pubkey_text` (base64 of the public-key file); and the
// version binding of the signature's trusted comment; for a Windows package, its Authenticode
// state (authenticode.h). A manifest without "platforms" (only
// a top-level "url" and "signature") is refused: nothing in it binds a platform.
std::expected<std::vector<EntryCheck>, std::string> verify_release(const nlohmann::json& manifest,
                                                                   std::string_view pubkey_text,
                                                                   const std::filesystem::path& dir,
                                                                   std::uint64_t max_package_size);

}  // namespace tsy::release
