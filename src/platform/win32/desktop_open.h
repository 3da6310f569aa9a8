// Files handed to the desktop: the default handler for a type, Explorer. Any thread; each
// call sets COM up for itself. Windows builds only.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/app_shell.h"

namespace tsy::platform::win32 {

// Opens `file` with the default handler for its type ("open" verb).
std::expected<void, std::string> open_with_desktop(const std::filesystem::path& file);
// Shows `file` selected in its folder (SHOpenFolderAndSelectItems), else opens the folder.
std::expected<FolderShown, std::string> show_in_file_manager(const std::filesystem::path& file);

}  // namespace tsy::platform::win32
