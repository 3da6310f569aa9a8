// tsy-desktop: the composition root. Every long-lived object is built here, once, and
// handed to the others by reference; none is ever destroyed (the process ends inside the
// shell's run loop).
#include <memory>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/event_log.h"
#include "app/failure_actions.h"
#include "app/lifecycle.h"
#include "backend/backend.h"
#include "backend/launch.h"
#include "platform/app_shell.h"
#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/launcher.h"
#include "platform/startup_timeline.h"
#include "platform_installs.h"
#include "update/client/module.h"
#include "update/client_module.h"
#include "update/install.h"
#include "update/commands.h"
#include "update/update_window.h"
#include "update/updater.h"

using namespace tsy;

int main(int argc, char** argv) {
  platform::mark_startup("main");
  PlatformInstalls installs = PlatformInstalls::at_start();
  const std::vector<std::string> program_args = platform::program_arguments(argc, argv);
  const Config config = app::build_config();
  EventLog log;

  auto made = platform::make_app_shell({.identifier = config.identifier,
                                        .program_name = config.package_name,
                                        .product_name = config.product_name,
                                        .version = config.version,
                                        .description = config.summary,
                                        .bridge_windows = {update::kUpdateWindow},
                                        .limited_bridge_windows = {{config.main_window.label,
                                                                    app::failure_view_commands()}}},
                                       argc, argv);
  if (!made) app::fatal("building the application failed: " + made.error());
  platform::AppShell& shell = **made;

  backend::Backend backend(log, config.backend_stop_grace);
  const backend::Supervisor supervisor{.shell = shell,
                                       .log = log,
                                       .backend = backend,
                                       .main_window = config.main_window.label,
                                       .runtime_dir = platform::executable_dir()};
  // The stop runs off the window's thread; `stop_backend` returns once it has ended.
  backend::BackgroundStop backend_stop(backend, shell);
  auto stop_backend = [&backend_stop] { backend_stop.stop(); };

  auto data_dir = shell.app_data_dir();
  const std::filesystem::path data_folder = data_dir.value_or(std::filesystem::path());
  // The installer of the configured bundle type, with the parts of the program it uses: the
  // platform's own (on Linux the per-user bundle and the Debian package), else a setup
  // program started through the desktop, after which the program ends. The program ends
  // after the installer's stop: its windows go first.
  auto stop_for_installer = [&shell, stop_backend] {
    shell.hide_windows();
    stop_backend();
  };
  const update::InstallerParts installer =
      installs.own_installer(config.updater.bundle_type, shell, stop_for_installer, data_folder)
          .value_or(update::SetupProgramParts{
              .stop_backend = stop_for_installer,
              .cleanup_before_exit = [&shell] { shell.cleanup_before_exit(); },
              .open = platform::open_program,
              .exit_process = [&shell](int status) { shell.exit_process(status); },
              .record_publisher = publisher_record(log)});
  update::UpdateClientFactory make_client = update::module_client_factory(
      platform::executable_dir().value_or(std::filesystem::path()) / update::kClientModuleFile, config, program_args,
      installer);
  update::UpdateWindow update_window(shell, log);
  update::Updater updater(data_dir ? std::expected<std::filesystem::path, std::string>(*data_dir / "update.json")
                                   : std::unexpected(data_dir.error()),
                          {.shell = shell,
                                                  .log = log,
                                                  .ui = update_window,
                                                  .make_client = std::move(make_client),
                                                  .stop_backend = stop_backend});
  // The main window's loading page may call the failure view's commands alone (the shell
  // refuses the others); every other command is the update window's.
  const app::FailureActions failure_actions{
      .shell = shell,
      .log = log,
      .stop_backend = stop_backend,
      .open_with_default_handler = [&shell](const std::filesystem::path& file) {
        return shell.open_with_default_handler(file);
      },
      .show_in_folder = [&shell](const std::filesystem::path& file) { return shell.show_in_folder(file); }};
  shell.set_command_handler([&updater, &failure_actions, main = config.main_window.label](
                                const platform::CommandCall& call) {
    if (call.window == main) return app::handle_failure_command(failure_actions, call.command);
    return update::handle_command(updater, call);
  });

  const app::Startup startup{.shell = shell,
                             .log = log,
                             .config = config,
                             .hooks = {.launch_backend = [&supervisor] { backend::launch_backend(supervisor); },
                                       .stop_backend = [&backend_stop] { backend_stop.start(); },
                                       .stop_tasks = [&updater] { updater.stop_tasks(); },
                                       .await_backend_stop = [&backend_stop] { backend_stop.wait(); },
                                       .start_updater =
                                           [&updater, &installs, &data_folder, &shell, &log, &config] {
                                             installs.record_rollback(updater, data_folder);
                                             shell.spawn([&log, &config] {
                                               update::remove_abandoned_downloads(log, config.product_name);
                                               update::remove_finished_hand_offs(log, config.product_name,
                                                                                 config.version);
                                             });
                                             updater.start();
                                           },
                                       .check_for_updates = [&updater] { updater.check(true); }}};
  shell.run({.on_ready = [&startup] { app::start(startup); },
             .on_no_display =
                 [](const std::string& reason) {
                   platform::write_stderr("building the application failed: " + reason + "\n");
                 },
             .on_second_launch = [&log](const std::string& result) { log.record("app", "activate", result); },
             // A new version on its first start tells the watcher it works.
             .on_main_window_shown = [&installs] { installs.main_window_shown(); }},
            app::run_handlers(startup));
}
