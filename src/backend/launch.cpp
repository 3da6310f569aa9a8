#include "backend/launch.h"

#include <system_error>

#include "app/event_log.h"
#include "backend/backend.h"
#include "backend/profile.h"
#include "backend/readiness.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "util/text_form.h"

namespace tsy::backend {
namespace fs = std::filesystem;
namespace {

struct Started {
  platform::Spawned spawned;
  fs::path entry;
};

// The launch up to the spawn; the first failing step gives the launch error.
std::expected<Started, std::string> start_runtime(platform::Shell& shell, Backend& backend,
                                                  const std::expected<fs::path, std::string>& runtime_dir) {
  if (auto starting = backend.transition(Launch{}); !starting) return std::unexpected(starting.error());

  auto dirs = resolve_dirs(shell);
  if (!dirs) return std::unexpected(dirs.error());

  auto written = seed_profile(dirs->seed, dirs->profile);
  if (!written) return std::unexpected("seeding the profile failed: " + written.error());
  log_event("home", "seed-profile", "home=" + path_text(dirs->home) + " written=" + bracketed_list(*written));

  fs::path entry = dirs->resource / "backend" / "node_modules/@quorvel/tsy/lib/bin.js";
  std::error_code error;
  auto status = fs::status(entry, error);
  if (error || !fs::exists(status)) return std::unexpected("backend entry missing: " + path_text(entry));

  if (!runtime_dir) return std::unexpected("sidecar not found: " + runtime_dir.error());
  platform::Command command(*runtime_dir, "tsy-runtime");
  // Paths go to the runtime in their native bytes, so it finds them whatever they hold.
  command.env("TSY_HOME", dirs->home.native()).env("TSY_TELEMETRY_DISABLED", "1");
  command.args({entry.native(), "--profile", "desktop", "--host", "127.0.0.1", "--port", "0"});

  auto spawned = command.spawn();
  if (!spawned) return std::unexpected("spawning the sidecar failed: " + spawned.error());
  return Started{std::move(*spawned), std::move(entry)};
}

}  // namespace

void launch_backend(const platform::App& app) { launch_backend(app, platform::executable_dir()); }

void launch_backend(const platform::App& app, const std::expected<fs::path, std::string>& runtime_dir) {
  auto backend = app->manage(std::make_shared<Backend>());
  auto started = start_runtime(*app, *backend, runtime_dir);
  if (!started) {
    // The state stays Starting: there is no relaunch within one run.
    log_event("app", "launch-backend", started.error());
    show_failure(app, started.error());
    return;
  }
  // A task's function must be copyable; the receiver is not.
  auto output = std::make_shared<platform::OutputReceiver>(std::move(started->spawned.output));
  if (auto attached = backend->attach(std::move(started->spawned.child)); !attached) {
    // A shutdown came first. The released process is left alone; its output is dropped.
    log_event("backend", "attach", "already shut down, reaping the process: " + attached.error());
    return;
  }
  log_event("backend", "spawn", "entry=" + path_text(started->entry));
  app->spawn([app] { startup_watchdog(app); });
  app->spawn([app, output] { watch_output(app, std::move(*output)); });
}

void shutdown_backend(const platform::App& app) {
  if (auto backend = app->state<Backend>()) backend->shutdown();
}

}  // namespace tsy::backend
