// The module's one export; everything else in it stays hidden.
#include "update/client/module.h"

#include "update/client/client.h"
#include "update/install/make_installer.h"

namespace tsy::update {
namespace {

std::expected<std::unique_ptr<UpdateClient>, std::string> make(const Config& config,
                                                               const std::vector<std::string>& program_args,
                                                               const InstallerParts& installer) {
  auto made = make_update_client(config, this_platform(config),
                                 make_installer(installer, install_settings(config, program_args)));
  if (!made) return std::unexpected(std::move(made.error()));
  return std::unique_ptr<UpdateClient>(std::move(*made));
}

}  // namespace
}  // namespace tsy::update

// TSY_MODULE_EXPORT: the platform's mark for a module's export, from the build.
extern "C" TSY_MODULE_EXPORT const tsy::update::ClientModule tsy_update_client_module{
    &tsy::update::make};
