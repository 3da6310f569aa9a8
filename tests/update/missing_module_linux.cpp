/*
 * Supplies a module path that does not exist and glibc's loader message for it.
 */
#include "missing_module.h"

namespace tsy::update {

const std::filesystem::path kMissingModule = "/nonexistent/tsy-update-client.so";
const std::string kMissingModuleError =
    "/nonexistent/tsy-update-client.so: cannot open shared object file: No such file or directory";

}  // namespace tsy::update
