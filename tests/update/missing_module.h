// A module file that does not exist, and the system's text for loading it.
#pragma once

#include <filesystem>
#include <string>

namespace tsy::update {

extern const std::filesystem::path kMissingModule;
extern const std::string kMissingModuleError;  // "<file>: <the system's reason>"

}  // namespace tsy::update
