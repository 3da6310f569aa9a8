/*
 * Copies the values an install needs out of the configuration, so the settings stay valid on their
 * own after the configuration is gone.
 */
#include "update/install/make_installer.h"

namespace tsy::update {

InstallSettings install_settings(const Config& config, const std::vector<std::string>& program_args) {
  return {.product_name = config.product_name,
          .install_mode = config.updater.install_mode,
          .installer_args = config.updater.installer_args,
          .program_args = program_args,
          .max_package_size = config.updater.max_package_size,
          .publisher = config.updater.publisher};
}

}  // namespace tsy::update
