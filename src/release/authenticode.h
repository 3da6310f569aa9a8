// A Windows package's Authenticode state as the publisher's check reports it, beside the
// minisign check: Windows' own judgement where the tool runs on Windows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tsy::release {

struct AuthenticodeState {
  std::string text;  // "signed by <publisher>", "not signed", "not valid: <why>", ...
  bool valid;        // false: a signature Windows refuses (the update would fail on it)
};

// Windows only: elsewhere nothing judges the signature as Windows does, and nullopt says so.
std::optional<AuthenticodeState> authenticode_state(const std::filesystem::path& package);

}  // namespace tsy::release
