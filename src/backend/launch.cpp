#include "backend/launch.h"

#include <system_error>

#include "backend/profile.h"
#include "backend/readiness.h"
#include "platform/process.h"
#include "platform/startup_timeline.h"
#include "util/path_text.h"
#include "util/text_form.h"

namespace tsy::backend {
namespace fs = std::filesystem;
namespace {

struct Prepared {
  platform::Command command;
  fs::path entry;
};

// The launch up to the spawn; the first failing step gives the launch error.
std::expected<Prepared, std::string> prepare_runtime(const Supervisor& supervisor) {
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
  command.env("TSY_HOME", path_argument(dirs->home)).env("TSY_TELEMETRY_DISABLED", "1");
  command.args({path_argument(entry), "--profile", "desktop", "--host", "127.0.0.1", "--port", "0"});
  return Prepared{std::move(command), std::move(entry)};
}

// Spawns the runtime, then watches it until its output ends.
void spawn_and_watch(const Supervisor& supervisor, const Prepared& prepared) {
  auto spawned = prepared.command.spawn();
  if (!spawned) {
    const std::string error = "spawning the sidecar failed: " + spawned.error();
    supervisor.log.record("app", "launch-backend", error);
    show_failure(supervisor, error);
    return;
  }
  platform::mark_startup("runtime-spawned");
  if (auto attached = supervisor.backend.attach(std::move(spawned->child)); !attached) {
    // A shutdown came first. The released process is left alone; its output is dropped.
    supervisor.log.record("backend", "attach", "already shut down, reaping the process: " + attached.error());
    return;
  }
  supervisor.log.record("backend", "spawn", "entry=" + path_text(prepared.entry));
  // Said once per run (there is one launch), and only where the tree is held less firmly.
  if (!spawned->hold_note.empty()) supervisor.log.record("backend", "contain", spawned->hold_note);
  supervisor.shell.spawn_after(kStartupTimeout, [supervisor] { startup_watchdog(supervisor); });
  watch_output(supervisor, std::move(spawned->output));
}

}  // namespace

void launch_backend(const Supervisor& supervisor) {
  auto prepared = prepare_runtime(supervisor);
  // A failed launch leaves the state Starting: there is no relaunch within one run.
  if (!prepared) {
    // Recorded here, so that the record keeps its place among the main thread's; shown from
    // a task, which reaches the window once it exists.
    supervisor.log.record("app", "launch-backend", prepared.error());
    supervisor.shell.spawn([supervisor, error = prepared.error()] { show_failure(supervisor, error); });
    return;
  }
  // The spawn waits until the keeper has started the runtime; the main thread meanwhile
  // creates the main window and its web process.
  supervisor.shell.spawn([supervisor, prepared = std::move(*prepared)] { spawn_and_watch(supervisor, prepared); });
}

}  // namespace tsy::backend
