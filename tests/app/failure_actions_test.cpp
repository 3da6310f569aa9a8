// The failure view's two actions on the recording shell: "Restart Tessaly" leaves the stop and
// the relaunch to a task, "Open Log" falls back to the log's folder when nothing opens the file.
#include <gtest/gtest.h>

#include "app/failure_actions.h"
#include "log_capture.h"
#include "recording_shell.h"

namespace tsy::app {
namespace {

using platform::FolderShown;
using testing::LogCapture;
using testing::LogRecord;
using testing::ProcessEnded;
using testing::RecordingShell;
using Records = std::vector<LogRecord>;

const std::filesystem::path kLocal = std::filesystem::path("state") / "com.mallowfen.tsy-desktop";
// The shell supplies only the local data directory, so the "logs" folder and the file name are
// what the command itself has to append.
const std::filesystem::path kLogFile = kLocal / "logs" / "tsy-desktop.jsonl";

// `opened` and `shown` are what the two hooks return in a row; `records` and `answer` are what
// must come of them.
struct OpenLogCase {
  const char* name;
  std::expected<void, std::string> opened;
  // Two layers: an empty optional means the folder hook must not be called, while a value holding
  // an error means it was called and failed, as in the last row.
  std::optional<std::expected<FolderShown, std::string>> shown;  // nullopt: not asked
  Records records;
  std::string answer;
};

// The rows walk down the chain: the file opens, the folder opens with the file selected, the
// folder merely opens, nothing opens. The answer is "true" as long as one step worked, and turns
// "false" only when both failed.
TEST(FailureActions, OpenLogFallsBackToTheFolderOnlyWhenTheFileCannotBeOpened) {
  const std::string path = kLogFile.string();
  const OpenLogCase cases[] = {
      {"opened", {}, std::nullopt, {{"app", "open-log", "opened " + path}}, "true"},
      {"selected in its folder",
       std::unexpected(std::string("no application for the type")),
       FolderShown::FileSelected,
       {{"app", "open-log", "failed: no application for the type"},
        {"app", "open-log", "fallback: selected in its folder"}},
       "true"},
      {"folder opened",
       std::unexpected(std::string("no application for the type")),
       FolderShown::FolderOpened,
       {{"app", "open-log", "failed: no application for the type"}, {"app", "open-log", "fallback: opened its folder"}},
       "true"},
      {"nothing works",
       std::unexpected(std::string("no application for the type")),
       std::unexpected(std::string("no file manager")),
       {{"app", "open-log", "failed: no application for the type"},
        {"app", "open-log", "fallback failed: no file manager"}},
       "false"},
  };
  // Shell, log and call lists are made anew for each row, so the comparisons below see the calls
  // and records of one command only.
  for (const auto& c : cases) {
    RecordingShell shell;
    shell.local_data_dir_result = kLocal;
    LogCapture log;
    std::vector<std::filesystem::path> opened, shown;
    const FailureActions actions{.shell = shell,
                                 .log = log,
                                 .stop_backend = {},
                                 .open_with_default_handler =
                                     [&](const std::filesystem::path& file) {
                                       opened.push_back(file);
                                       return c.opened;
                                     },
                                 .show_in_folder =
                                     [&](const std::filesystem::path& file) {
                                       shown.push_back(file);
                                       // A row that expects no call still has to return something
                                       // here. The unwanted call is caught by the comparison of
                                       // `shown` below, since the path has already been noted.
                                       return c.shown.value_or(std::unexpected(std::string("not expected")));
                                     }};
    EXPECT_EQ(handle_failure_command(actions, kOpenLogCommand), c.answer) << c.name;
    // The comparison includes the order: the failure to open is recorded before the outcome of the
    // fallback, giving two records whenever the fallback runs and one otherwise.
    EXPECT_EQ(log.records(), c.records) << c.name;
    // One entry means the file was tried exactly once, also in the rows where that try failed.
    EXPECT_EQ(opened, std::vector<std::filesystem::path>{kLogFile}) << c.name;
    // The folder hook is given the path of the log file, not of its folder, so that it can select
    // the file there.
    EXPECT_EQ(shown, c.shown ? std::vector<std::filesystem::path>{kLogFile} : std::vector<std::filesystem::path>{})
        << c.name;
  }
}

// Without a local data directory there is no path to build, so the command must give up before it
// reaches either hook.
TEST(FailureActions, OpenLogWithoutALogFolderTriesNothing) {
  RecordingShell shell;
  shell.local_data_dir_result = std::unexpected(std::string("no home"));
  LogCapture log;
  // One counter serves both hooks, as neither may run.
  int calls = 0;
  const FailureActions actions{.shell = shell,
                               .log = log,
                               .stop_backend = {},
                               .open_with_default_handler =
                                   [&](const std::filesystem::path&) -> std::expected<void, std::string> {
                                     // Both hooks would report success, so the "false" below has
                                     // to come from the missing directory and not from a failed
                                     // try.
                                     ++calls;
                                     return {};
                                   },
                               .show_in_folder = [&](const std::filesystem::path&)
                                   -> std::expected<FolderShown, std::string> {
                                 ++calls;
                                 return FolderShown::FileSelected;
                               }};
  EXPECT_EQ(handle_failure_command(actions, kOpenLogCommand), "false");
  // The shell's own error text is carried into the record: "no home" becomes "failed: no home".
  EXPECT_EQ(log.records(), (Records{{"app", "open-log", "failed: no home"}}));
  EXPECT_EQ(calls, 0);
}

// The window goes and the command returns at once: the backend's grace runs on a task, which
// then relaunches.
TEST(FailureActions, RestartHidesTheWindowsAndStopsAndRelaunchesOnATask) {
  RecordingShell shell;
  LogCapture log;
  std::vector<std::string> order;
  const FailureActions actions{.shell = shell,
                               .log = log,
                               .stop_backend = [&] { order.push_back("stop"); },
                               .open_with_default_handler = {},
                               .show_in_folder = {}};
  EXPECT_EQ(handle_failure_command(actions, kRestartCommand), "null");
  EXPECT_TRUE(shell.windows_hidden());
  // At this point the task is only queued. It runs when the test drains the shell below, so an
  // entry here would mean the stop was called directly by the command.
  EXPECT_TRUE(order.empty()) << "the backend was stopped on the window's thread";
  EXPECT_EQ(log.records(), (Records{{"app", "restart", "relaunching"}}));
  try {
    // The recording shell reports the end of the process by throwing ProcessEnded out of the task,
    // so a normal return means no relaunch took place.
    shell.run_until_idle();
    ADD_FAILURE() << "the restart task returned";
  } catch (const ProcessEnded& ended) {
    // The flag tells a relaunch from a plain exit, which arrives as the same exception.
    EXPECT_TRUE(ended.restarted);
  }
  // The exception ended the task, so an entry present now was made before the relaunch; a single
  // one means the backend was stopped once.
  EXPECT_EQ(order, std::vector<std::string>{"stop"});
}

TEST(FailureActions, OtherCommandsAnswerNull) {
  RecordingShell shell;
  LogCapture log;
  const FailureActions actions{
      .shell = shell, .log = log, .stop_backend = {}, .open_with_default_handler = {}, .show_in_folder = {}};
  // A restart answers "null" as well, so the answer alone proves little. The empty log and the
  // windows still showing prove that a name which merely contains "restart" does not set one off.
  EXPECT_EQ(handle_failure_command(actions, "update_restart"), "null");
  EXPECT_TRUE(log.records().empty());
  EXPECT_FALSE(shell.windows_hidden());
}

}  // namespace
}  // namespace tsy::app
