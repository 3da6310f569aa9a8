// tsy-desktop: the program's entry point, wiring the subsystems into the lifecycle.
#include <memory>
#include <string>
#include <vector>

#include "app/lifecycle.h"
#include "backend/launch.h"
#include "platform/launcher.h"
#include "update/client/client.h"
#include "update/update.h"

namespace {

using tsy::platform::App;

// The update client component and the backend shutdown the restart runs. The handlers
// keep weak handles: the shell owns the records that hold them.
void register_components(const App& app, std::vector<std::string> program_args) {
  std::weak_ptr<tsy::platform::Shell> weak = app;
  app->manage(std::make_shared<tsy::update::BackendShutdownHook>(
      tsy::update::BackendShutdownHook{.shutdown = [](const App& app) { tsy::backend::shutdown_backend(app); }}));
  tsy::update::HandOffHooks hand_off{
      .stop_backend =
          [weak] {
            if (auto app = weak.lock()) tsy::backend::shutdown_backend(app);
          },
      .cleanup_before_exit =
          [weak] {
            if (auto app = weak.lock()) app->cleanup_before_exit();
          },
      .open = tsy::platform::open_program,
      .exit_process =
          [weak](int status) {
            if (auto app = weak.lock()) app->exit_process(status);
          },
  };
  app->manage(std::make_shared<tsy::update::UpdateClientComponent>(tsy::update::UpdateClientComponent{
      .make = [weak, program_args, hand_off]()
          -> std::expected<std::unique_ptr<tsy::update::UpdateClient>, std::string> {
        auto app = weak.lock();
        if (!app) return std::unexpected(std::string("the application has ended"));
        const auto& config = app->config();
        return tsy::update::make_update_client(config, tsy::update::this_platform(config), program_args, hand_off);
      }}));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> program_args(argv + (argc > 0 ? 1 : 0), argv + argc);
  tsy::app::Hooks hooks{
      .register_components = [program_args](const App& app) { register_components(app, program_args); },
      .launch_backend = [](const App& app) { tsy::backend::launch_backend(app); },
      .shutdown_backend = [](const App& app) { tsy::backend::shutdown_backend(app); },
      .setup_updater = [](const App& app) { tsy::update::setup_updater(app); },
      .check = [](const App& app, bool manual) { tsy::update::check(app, manual); },
      .handle_command = [](const App& app, const tsy::platform::CommandCall& call) {
        return tsy::update::handle_command(app, call);
      },
  };
  tsy::app::run(argc, argv, hooks);
}
