#include "backend/launch.h"

#include <system_error>

#include "backend/profile.h"
#include "backend/readiness.h"
#include "platform/process.h"
#include "platform/startup_timeline.h"
#include "util/text_form.h"

namespace tsy::backend {
namespace fs = std::filesystem;
namespace {

struct Started {
  platform::Spawned spawned;
  fs::path entry;
};

// The launch up to the spawn; the first failing step gives the launch error.
std::expected<Started, std::string> start_runtime(const Supervisor& supervisor) {
  if (auto starting = supervisor.backend.transition(Launch{}); !starting) return std::unexpected(starting.error());

  auto dirs = resolve_dirs(supervisor.shell);
  if (!dirs) return std::unexpected(dirs.error());

  auto written = seed_profile(dirs->seed, dirs->profile);
  if (!written) return std::unexpected("seeding the profile failed: " + written.error());
  platform::mark_startup("profile-seeded");
  supervisor.log.record("home", "seed-profile", "home=" + path_text(dirs->home) + " written=" + bracketed_list(*written));

  fs::path entry = dirs->resource / "backend" / "node_modules/@quorvel/tsy/lib/bin.js";
  std::error_code error;
  auto status = fs::status(entry, error);
  if (error || !fs::exists(status)) return std::unexpected("backend entry missing: " + path_text(entry));

  if (!supervisor.runtime_dir) return std::unexpected("sidecar not found: " + supervisor.runtime_dir.error());
  platform::Command command(*supervisor.runtime_dir, "tsy-runtime");
  // Paths go to the runtime in their native bytes, so it finds them whatever they hold.
  command.env("TSY_HOME", dirs->home.native()).env("TSY_TELEMETRY_DISABLED", "1");
  command.args({entry.native(), "--profile", "desktop", "--host", "127.0.0.1", "--port", "0"});

  auto spawned = command.spawn();
  if (!spawned) return std::unexpected("spawning the sidecar failed: " + spawned.error());
  platform::mark_startup("runtime-spawned");
  return Started{std::move(*spawned), std::move(entry)};
}

}  // namespace

void launch_backend(const Supervisor& supervisor) {
  auto started = start_runtime(supervisor);
  if (!started) {
    // The state stays Starting: there is no relaunch within one run.
    supervisor.log.record("app", "launch-backend", started.error());
    show_failure(supervisor, started.error());
    return;
  }
  // A task's function must be copyable; the receiver is not.
  auto output = std::make_shared<platform::OutputReceiver>(std::move(started->spawned.output));
  if (auto attached = supervisor.backend.attach(std::move(started->spawned.child)); !attached) {
    // A shutdown came first. The released process is left alone; its output is dropped.
    supervisor.log.record("backend", "attach", "already shut down, reaping the process: " + attached.error());
    return;
  }
  supervisor.log.record("backend", "spawn", "entry=" + path_text(started->entry));
  supervisor.shell.spawn_after(kStartupTimeout, [supervisor] { startup_watchdog(supervisor); });
  supervisor.shell.spawn([supervisor, output] { watch_output(supervisor, std::move(*output)); });
}

}  // namespace tsy::backend
