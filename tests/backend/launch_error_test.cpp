// Launch errors of each step: one "launch-backend" record, the failure display from the one
// task the launch starts, no watcher and no watchdog.
#include <gtest/gtest.h>

#include "backend/backend.h"
#include "backend/launch.h"
#include "platform_forms.h"
#include "test_helpers.h"
#include "util/path_text.h"
#include "util/text_form.h"

namespace tsy::backend {
namespace {
namespace fs = std::filesystem;
using testing::Layout;
using testing::LogCapture;
using testing::LogRecord;
using testing::RecordingShell;

struct Case {
  std::string name;
  // Runs after the layout and the window are set up and just before the launch, so what it breaks
  // stays broken.
  std::function<void(RecordingShell&, Backend&, const Layout&)> prepare;
  // A function rather than a text, because some errors name paths of a layout that exists only
  // once the case runs.
  std::function<std::string(const Layout&)> error;
  // An error value here plays a failed lookup of the runtime's directory, while a path that does
  // not exist lets the launch get as far as the spawn.
  std::expected<fs::path, std::string> runtime_dir = testing::stand_in_dir();
  bool seeded = false;  // whether the "seed-profile" record comes first
};

TEST(LaunchError, EachStepLogsOnceAndShowsTheText) {
  // Ordered by how far the launch gets. The first case sends Launch beforehand, so the launch's
  // own Launch is refused. The last three fail after the profile has been seeded, hence their
  // seeded flag.
  const Case cases[] = {
      {"launch refused",
       [](RecordingShell&, Backend& backend, const Layout&) { ASSERT_TRUE(backend.transition(Launch{}).has_value()); },
       [](const Layout&) { return std::string("illegal transition: Starting received Launch"); }},
      {"no resource directory",
       [](RecordingShell& shell, Backend&, const Layout&) { shell.resource_dir_result = std::unexpected("no executable"); },
       [](const Layout&) { return std::string("resource directory not found: no executable"); }},
      {"no data directory",
       [](RecordingShell& shell, Backend&, const Layout&) { shell.app_data_dir_result = std::unexpected("unknown path"); },
       [](const Layout&) { return std::string("data directory not found: unknown path"); }},
      {"empty seed",
       [](RecordingShell&, Backend&, const Layout& layout) {
         // Leaves a seed directory that exists but holds only a folder, which must count as empty.
         // Removing it altogether is the next case, with another error.
         fs::remove_all(layout.seed);
         fs::create_directories(layout.seed / "only-a-folder");
       },
       [](const Layout& layout) {
         return "seeding the profile failed: the profile seed directory is empty: " + path_text(layout.seed);
       }},
      {"missing seed", [](RecordingShell&, Backend&, const Layout& layout) { fs::remove_all(layout.seed); },
       [](const Layout&) { return "seeding the profile failed: " + testing::kNoSuchFolder; }},
      {"missing script entry", [](RecordingShell&, Backend&, const Layout& layout) { fs::remove(layout.entry); },
       [](const Layout& layout) { return "backend entry missing: " + path_text(layout.entry); }, testing::stand_in_dir(),
       true},
      {"no runtime directory", [](RecordingShell&, Backend&, const Layout&) {},
       [](const Layout&) { return std::string("sidecar not found: no such executable"); },
       std::unexpected("no such executable"), true},
      {"missing runtime", [](RecordingShell&, Backend&, const Layout&) {},
       [](const Layout&) { return "spawning the sidecar failed: " + testing::kNoSuchFolder; },
       fs::path("/nonexistent-runtime-folder"), true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Layout layout;
    RecordingShell shell;
    LogCapture log;
    // Built after the log it refers to, so it is also destroyed before it.
    Backend backend(log, kStopGrace);
    layout.point(shell);
    testing::open_main_window(shell);
    test.prepare(shell, backend, layout);

    launch_backend({shell, log, backend, testing::main_window_spec().label, test.runtime_dir});
    // Counted before anything runs. For most cases the task is the failure display; for the
    // missing runtime it is the spawn, which fails inside the task.
    EXPECT_EQ(shell.queued(), 1u) << "the failure display or the failing spawn";
    EXPECT_TRUE(shell.scripts().empty()) << "nothing is shown on the ready handler's thread";
    // Runs the queued work on this thread, so the checks below need no waiting.
    shell.run_until_idle();
    EXPECT_EQ(shell.queued(), 0u);
    EXPECT_TRUE(shell.timers().empty()) << "no watchdog is set after a launch error";

    std::string error = test.error(layout);
    auto records = log.records();
    ASSERT_EQ(records.size(), test.seeded ? 2u : 1u);
    if (test.seeded) {
      EXPECT_EQ(records[0].who + "/" + records[0].what, "home/seed-profile");
      // The quote after the bracket requires at least one written file, since an empty list would
      // not match.
      EXPECT_TRUE(records[0].result.starts_with("home=" + path_text(layout.home) + " written=[\"")) << records[0].result;
    }
    EXPECT_EQ(records.back(), (LogRecord{"app", "launch-backend", error}));
    // The error goes through json_string_literal because paths and messages may hold quotes or
    // backslashes, which would break the script. Comparing the whole list also proves that it was
    // shown once.
    EXPECT_EQ(shell.scripts(), (std::vector<std::pair<std::string, std::string>>{
                                   {"main", "window.tsyFailed && window.tsyFailed(" + json_string_literal(error) + ")"}}));
    // A launch error does not move the record to Failed. It stays in Starting, reached by the
    // launch's own event or, in the first case, by prepare.
    EXPECT_EQ(backend.snapshot(), BackendState(Starting{}));
  }
}

}  // namespace
}  // namespace tsy::backend
