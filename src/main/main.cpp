// tsy-desktop: the program's entry point.
#include "app/lifecycle.h"

int main(int argc, char** argv) {
  // The backend and updater entry points are wired in as they land.
  tsy::app::Hooks hooks{
      .register_components = [](const tsy::platform::App&) {},
      .launch_backend = [](const tsy::platform::App&) {},
      .shutdown_backend = [](const tsy::platform::App&) {},
      .setup_updater = [](const tsy::platform::App&) {},
      .check = [](const tsy::platform::App&, bool) {},
      .handle_command = [](const tsy::platform::App&, const tsy::platform::CommandCall&) { return std::string("null"); },
  };
  tsy::app::run(argc, argv, hooks);
}
