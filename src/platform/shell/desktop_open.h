// Files and links handed to the desktop: its default handler for a type, its file manager.
// Implemented by each window shell's library (GIO on Linux, the Windows shell's verbs); any
// thread may call.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/app_shell.h"

namespace tsy::platform {

// Opens `file` with the desktop's default handler for its type.
std::expected<void, std::string> open_with_desktop(const std::filesystem::path& file);
// Shows `file` selected by the file manager (Linux: org.freedesktop.FileManager1 on the
// session bus, 5 s bound; Windows: SHOpenFolderAndSelectItems), else its folder with
// whatever opens folders.
std::expected<FolderShown, std::string> show_in_file_manager(const std::filesystem::path& file);

}  // namespace tsy::platform
