#include "platform/module.h"

#include <dlfcn.h>

namespace tsy::platform {

std::expected<void*, std::string> load_module_symbol(const std::filesystem::path& file, const char* symbol) {
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(std::string(::dlerror()));
  ::dlerror();  // forgets an earlier error, so that the next one is dlsym's
  void* address = ::dlsym(handle, symbol);
  if (const char* error = ::dlerror()) return std::unexpected(std::string(error));
  if (address == nullptr) return std::unexpected(file.string() + ": " + symbol + " is null");
  return address;
}

}  // namespace tsy::platform
