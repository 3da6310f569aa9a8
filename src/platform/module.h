// Shared objects of the program's own, loaded when first needed rather than at start-up.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tsy::platform {

// Loads `file` (with all its symbols bound at once, kept to itself) and returns the address
// of `symbol` in it. The object stays loaded until the process ends. Any thread; the loader
// serialises concurrent loads. Errors are the loader's own text.
std::expected<void*, std::string> load_module_symbol(const std::filesystem::path& file, const char* symbol);

}  // namespace tsy::platform
