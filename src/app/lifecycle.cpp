/*
 * Takes the program through start-up and ties the shell's run events to stopping the backend.
 * start and run_handlers reach the other subsystems through the hooks in Startup, and an empty
 * hook is skipped. Failures differ in weight: a missing log directory or menu lets start-up go on,
 * while a failed configuration or main window ends the process.
 */
#include "app/lifecycle.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/failure_actions.h"
#include "app/menu.h"
#include "platform/files.h"
#include "platform/thread.h"

namespace tsy::app {
namespace {

constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;
constexpr int kFatalStatus = 101;

// The event log's file: <local data dir>/logs/tsy-desktop.jsonl, set only when the
// directory exists; otherwise records stay on standard error.
void set_up_event_log(platform::Shell& shell, EventLog& log) {
  auto file = event_log_file(shell);
  if (!file) return;
  std::error_code error;
  // The error is not looked at: the directory check below decides, whatever the reason creation
  // failed.
  std::filesystem::create_directories(file->parent_path(), error);
  if (std::filesystem::is_directory(file->parent_path(), error)) log.set_file(*file);
}

void call(const std::function<void()>& hook) {
  if (hook) hook();
}

}  // namespace

void fatal(const std::string& message) {
  platform::write_stderr(message + "\n");
  std::exit(kFatalStatus);
}

Config build_config() {
  std::expected<Config, std::string> config = std::unexpected(std::string("not built"));
  // The lambda writes config by reference and it is read right afterwards, so this relies on
  // run_with_stack returning only once the lambda has ended. A failed thread shows in ran, a
  // failed build in config.
  if (auto ran = platform::run_with_stack(kConfigStackBytes, [&] { config = make_config(); }); !ran) {
    fatal("unable to create thread with 8MiB stack: " + ran.error());
  }
  if (!config) fatal("the generated configuration failed during creation: " + config.error());
  return std::move(*config);
}

void start(const Startup& startup) {
  set_up_event_log(startup.shell, startup.log);
  if (auto installed = install_menu(startup.shell, startup.log, startup.hooks.check_for_updates); !installed) {
    startup.log.record("app", "install-menu", installed.error());
  }
  call(startup.hooks.launch_backend);
  if (auto created = startup.shell.create_window(startup.config.main_window, [] { return true; }); !created) {
    platform::write_stderr("creating the main window failed: " + created.error() + "\n");
    startup.log.record("app", "create-window", created.error());
    call(startup.hooks.stop_backend);
    call(startup.hooks.await_backend_stop);
    startup.shell.exit_process(kFatalStatus);
  }
  call(startup.hooks.start_updater);
}

platform::RunHandlers run_handlers(const Startup& startup) {
  // The hooks are copied into the handlers, which therefore keep no reference to startup.
  auto stop = startup.hooks.stop_backend;
  auto stop_tasks = startup.hooks.stop_tasks;
  auto await = startup.hooks.await_backend_stop;
  return {
      .on_run_event =
          [stop, stop_tasks, await](platform::RunEvent event) {
            // A normal end can bring both events and so ask for the stop twice; a later shutdown
            // finds no child and only logs that.
            if (event == platform::RunEvent::ExitRequested || event == platform::RunEvent::Exit) {
              call(stop_tasks);
              call(stop);
            }
            if (event == platform::RunEvent::Exit) call(await);
          },
      .on_close_requested =
          [stop, main = startup.config.main_window.label](const std::string& label) {
            if (label == main) call(stop);
          },
  };
}

void restart_program(platform::Shell& shell, const std::function<void()>& stop_backend) {
  shell.hide_windows();
  // The function is copied because the caller's reference may be gone when the task runs; the
  // shell is held by reference and must outlive it.
  shell.spawn([&shell, stop_backend] {
    // This must block until the backend has ended, unlike Hooks::stop_backend, or the relaunch
    // would overtake the stop.
    if (stop_backend) stop_backend();
    shell.restart();
  });
}

}  // namespace tsy::app
