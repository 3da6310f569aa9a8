/*
 * Puts off loading the update-client module until a client is first asked for, then builds each
 * client through it. The outcome of that load, module pointer or error text, is kept in state
 * shared by every copy of the returned factory.
 */
#include "update/client_module.h"

#include <memory>
#include <mutex>

#include "platform/module.h"
#include "update/client/module.h"

namespace tsy::update {

UpdateClientFactory module_client_factory(const std::filesystem::path& module_file, const Config& config,
                                          const std::vector<std::string>& program_args,
                                          const InstallerParts& installer) {
  struct Loaded {
    std::once_flag once;
    std::expected<const ClientModule*, std::string> module = std::unexpected(std::string());
  };
  return [loaded = std::make_shared<Loaded>(), module_file, &config, program_args,
          installer]() -> std::expected<std::unique_ptr<UpdateClient>, std::string> {
    // A failed load counts as done too, so later calls repeat the stored error without trying
    // again. Concurrent first callers wait here until the outcome is written.
    std::call_once(loaded->once, [&] {
      auto symbol = platform::load_module_symbol(module_file, kClientModuleSymbol);
      if (symbol) {
        loaded->module = static_cast<const ClientModule*>(*symbol);
      } else {
        loaded->module = std::unexpected("the update client cannot be loaded: " + symbol.error());
      }
    });
    if (!loaded->module) return std::unexpected(loaded->module.error());
    return (*loaded->module)->make(config, program_args, installer);
  };
}

}  // namespace tsy::update
