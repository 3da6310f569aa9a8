#include "app/lifecycle.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "app/config.h"
#include "app/event_log.h"
#include "app/menu.h"
#include "platform/files.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/stack_thread.h"

namespace tsy::app {
namespace {

constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;
constexpr int kFatalStatus = 101;

[[noreturn]] void fatal(const std::string& message) {
  platform::write_stderr(message + "\n");
  std::exit(kFatalStatus);
}

// The event log's file: <local data dir>/logs/tsy-desktop.jsonl, set only when the
// directory exists; otherwise records stay on standard error.
void set_up_event_log(const platform::App& app) {
  auto local = app->app_local_data_dir();
  if (!local) return;
  const std::filesystem::path logs = *local / "logs";
  std::error_code error;
  std::filesystem::create_directories(logs, error);
  if (std::filesystem::is_directory(logs, error)) set_log_file(logs / "tsy-desktop.jsonl");
}

template <class F, class... Args>
void call(const F& hook, Args&&... args) {
  if (hook) hook(std::forward<Args>(args)...);
}

}  // namespace

void build(const platform::App& app, const Hooks& hooks) {
  call(hooks.register_components, app);
  // The shell keeps the handler: a weak handle avoids a reference cycle.
  std::weak_ptr<platform::Shell> weak = app;
  app->set_command_handler([weak, handle = hooks.handle_command](const platform::CommandCall& call) {
    auto app = weak.lock();
    return app && handle ? handle(app, call) : std::string("null");
  });
}

void start(const platform::App& app, const Hooks& hooks) {
  if (auto created = app->create_window(app->config().main_window, [] { return true; }); !created) {
    platform::write_stderr("creating the main window failed: " + created.error() + "\n");
    app->exit_process(kFatalStatus);
  }
  setup(app, hooks);
}

void setup(const platform::App& app, const Hooks& hooks) {
  set_up_event_log(app);
  call(hooks.launch_backend, app);
  if (auto installed = install_menu(app, hooks.check); !installed) {
    log_event("app", "install-menu", installed.error());
  }
  call(hooks.setup_updater, app);
}

platform::RunHandlers run_handlers(const platform::App& app, const Hooks& hooks) {
  std::weak_ptr<platform::Shell> weak = app;
  auto shutdown = [weak, hook = hooks.shutdown_backend] {
    if (auto app = weak.lock()) call(hook, app);
  };
  return {
      .on_run_event =
          [shutdown](platform::RunEvent event) {
            if (event == platform::RunEvent::ExitRequested || event == platform::RunEvent::Exit) shutdown();
          },
      .on_close_requested =
          [shutdown](const std::string& label) {
            if (label == "main") shutdown();
          },
  };
}

void run(int argc, char** argv, const Hooks& hooks) {
  std::expected<Config, std::string> config = std::unexpected(std::string("not built"));
  if (auto ran = platform::run_with_stack(kConfigStackBytes, [&] { config = make_config(); }); !ran) {
    fatal("unable to create thread with 8MiB stack: " + ran.error());
  }
  if (!config) fatal("the generated configuration failed during creation: " + config.error());

  auto shell = platform::make_gtk_shell(std::make_shared<const Config>(std::move(*config)), argc, argv);
  if (!shell) fatal("building the application failed: " + shell.error());
  platform::App app = *shell;
  build(app, hooks);
  (*shell)->run([app, hooks] { start(app, hooks); }, run_handlers(app, hooks));
  std::unreachable();  // run() ends the process
}

}  // namespace tsy::app
