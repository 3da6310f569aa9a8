// The real tsy-desktop with a scripted stand-in runtime, under its own X server, session bus
// and accessibility bus: what the main window shows when the backend fails (read as a screen
// reader reads it), the failure view's two actions, and that nothing of the backend's
// process tree outlives a close or a kill -9 of the program.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "accessibility.h"
#include "gui_support.h"
#include "session_bus.h"

namespace tsy::gui {
namespace {

using e2e::AccessibilityBus;
using e2e::AccessibleNode;
using nlohmann::json;
using tsy::testing::read_file;
using tsy::testing::write_file;

constexpr const char* kTitle = "Tessaly";
constexpr const char* kUpdateTitle = "Software Update";
constexpr std::uint32_t kRing = 0x8a8a8a;  // the light scheme's muted grey
constexpr const char* kEntry = "backend/node_modules/@quorvel/tsy/lib/bin.js";
constexpr auto kTreeGone = std::chrono::seconds(3);
// The configured stop grace of the backend, plus a second.
constexpr auto kGracePlusOne = std::chrono::seconds(3);

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::optional<pid_t> read_pid(const std::filesystem::path& path) {
  std::istringstream text(read_file(path));
  std::string word;
  pid_t pid = 0;
  // A pid file holds the pid; a stand-in's record starts with "pid N".
  if (text >> word && word == "pid") text >> pid;
  else if (!word.empty()) pid = std::stoi(word);
  return pid > 0 ? std::optional(pid) : std::nullopt;
}

// A process's state letter and parent, or nothing once it is gone.
std::optional<std::pair<char, pid_t>> process_status(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto after_name = text.rfind(')');
  if (after_name == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(after_name + 1));
  char state = 0;
  pid_t parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return std::make_pair(state, parent);
}

// Exists and has not ended (a zombie has ended).
bool running(pid_t pid) {
  const auto status = process_status(pid);
  return status && status->first != 'Z' && status->first != 'X';
}

std::string describe(const std::vector<AccessibleNode>& nodes) {
  std::string text;
  for (const auto& node : nodes) text += node.role + " \"" + node.name + "\" \"" + node.text + "\"\n";
  return text;
}

// The processes started from `program` (by its path), other than `except`.
std::vector<pid_t> instances_of(const std::filesystem::path& program, pid_t except) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path() / "exe", error) == program && std::stoi(name) != except &&
        running(std::stoi(name))) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// What the stage holds besides the program and the keeper.
struct StageParts {
  bool runtime = true;
  bool entry = true;
  bool seed = true;
};

class FailureDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    a11y_launcher_ = std::make_unique<Child>(std::vector<std::string>{AT_SPI_BUS_LAUNCHER, "--launch-immediately"},
                                             std::map<std::string, std::string>{});
    a11y_ = std::make_unique<AccessibilityBus>();
  }

  void TearDown() override {
    app_.reset();
    // A restarted program is no child of ours.
    for (pid_t pid : instances_of(stage() / "tsy-desktop", -1)) ::kill(pid, SIGKILL);
    a11y_.reset();
    ::kill(a11y_launcher_->pid(), SIGTERM);
    a11y_launcher_->wait_exit();
  }

  std::filesystem::path stage() const { return dir_.path() / "stage"; }
  std::filesystem::path log_path() const {
    return dir_.path() / "state" / "com.mallowfen.tsy-desktop" / "logs" / "tsy-desktop.jsonl";
  }

  // The stage as it ships (program, keeper, runtime, backend folder), the stand-in as the
  // runtime running `script` as its entry, less what `parts` leaves out.
  void make_stage(const std::string& script, StageParts parts = {}) {
    std::filesystem::create_directories(stage() / "backend" / "profile");
    std::filesystem::copy_file(TSY_DESKTOP_PATH, stage() / "tsy-desktop");
    std::filesystem::copy_file(TSY_KEEPER_PATH, stage() / "tsy-keeper");
    if (parts.runtime) std::filesystem::copy_file(TSY_STAND_IN_PATH, stage() / "tsy-runtime");
    if (parts.entry) write_file(stage() / kEntry, script);
    if (parts.seed) write_file(stage() / "backend" / "profile" / "settings.json", "{}\n");
  }

  void start(std::map<std::string, std::string> extra = {}) {
    const auto& home = dir_.path();
    std::map<std::string, std::string> env{
        {"HOME", (home / "home").string()},
        {"XDG_STATE_HOME", (home / "state").string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"GDK_BACKEND", "x11"},
        {"GTK_USE_PORTAL", "0"},
    };
    env.merge(extra);
    app_ = std::make_unique<Child>(std::vector<std::string>{(stage() / "tsy-desktop").string()}, env);
  }

  std::vector<json> records() const {
    std::vector<json> parsed;
    for (const auto& line : read_lines(log_path())) parsed.push_back(json::parse(line, nullptr, false));
    return parsed;
  }

  std::optional<json> find_record(const std::string& who, const std::string& what) const {
    for (const auto& record : records()) {
      if (record.is_object() && record["who"] == who && record["what"] == what) return record;
    }
    return std::nullopt;
  }

  bool await_record(const std::string& who, const std::string& what) const {
    return eventually([&] { return find_record(who, what).has_value(); });
  }

  // Waits until the main window shows the failure view with `reason` and returns the page.
  std::vector<AccessibleNode> await_failure(const std::string& reason) {
    std::vector<AccessibleNode> page;
    const bool shown = eventually([&] {
      page = a11y_->window_contents(app_->pid(), kTitle);
      const auto heading = e2e::find_node(page, "heading");
      return heading && heading->name == "Startup failed" && e2e::shows_text(page, reason);
    });
    EXPECT_TRUE(shown) << "the main window never showed the failure \"" << reason << "\"; it shows:\n"
                       << describe(page);
    return page;
  }

  // The runtime's pid from its record, and its parent (the keeper).
  std::pair<pid_t, pid_t> await_runtime(const std::filesystem::path& record) {
    std::optional<pid_t> runtime;
    EXPECT_TRUE(eventually([&] { return (runtime = read_pid(record)).has_value(); })) << "the runtime never started";
    const auto status = runtime ? process_status(*runtime) : std::nullopt;
    EXPECT_TRUE(status);
    return {runtime.value_or(-1), status ? status->second : -1};
  }

  void close_main_window() {
    std::optional<Window> window;
    ASSERT_TRUE(eventually([&] { return (window = x_.find_window(app_->pid(), kTitle)).has_value(); }));
    x_.send_delete(*window);
  }

  TempDir dir_;
  XServer x_server_;
  BusDaemon bus_daemon_;
  XConnection x_;
  std::unique_ptr<Child> a11y_launcher_;
  std::unique_ptr<AccessibilityBus> a11y_;
  std::unique_ptr<Child> app_;
};

// The failures that come before the loading page has finished loading.
struct FastFailure {
  const char* name;
  StageParts parts;
  std::string script;
  std::function<std::string(const std::filesystem::path& stage)> reason;
};

void PrintTo(const FastFailure& failure, std::ostream* out) { *out << failure.name; }

class FastFailures : public FailureDisplay, public ::testing::WithParamInterface<FastFailure> {};

TEST_P(FastFailures, ShowTheReasonOnTheLoadingPage) {
  const auto& failure = GetParam();
  make_stage(failure.script, failure.parts);
  start();
  await_failure(failure.reason(stage()));
  EXPECT_TRUE(find_record("backend", "crashed") || find_record("app", "launch-backend"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FastFailures,
    ::testing::Values(
        FastFailure{"MissingRuntime", {.runtime = false}, "",
                    [](const auto&) { return std::string("spawning the sidecar failed: No such file or directory"); }},
        FastFailure{"MissingEntry", {.entry = false}, "",
                    [](const auto& stage) { return "backend entry missing: " + (stage / kEntry).string(); }},
        FastFailure{"EmptySeed", {.seed = false}, "",
                    [](const auto& stage) {
                      return "seeding the profile failed: the profile seed directory is empty: " +
                             (stage / "backend" / "profile").string();
                    }},
        FastFailure{"ExitWithCode3", {}, "stderr port 4000 is taken\nexit 3\n",
                    [](const auto&) { return std::string("sidecar exited code=Some(3) signal=None\nport 4000 is taken"); }},
        FastFailure{"ExitWithCode0", {}, "",
                    [](const auto&) { return std::string("sidecar exited code=Some(0) signal=None\n"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The runtime ends after its page is up: the window keeps the backend's page, which cannot
// call the failure view's commands either.
TEST_F(FailureDisplay, ACrashAfterTheAnnounceLeavesTheBackendPage) {
  make_stage(
      "serve <!doctype html><title>Stand-in</title><p id=p>backend page</p><script>"
      "for (const command of ['app_restart', 'app_open_log']) {"
      "  try { window.webkit.messageHandlers.tsy.postMessage(JSON.stringify({id: 1, kind: 'invoke', command})); }"
      "  catch (error) {}"
      "}"
      "document.getElementById('p').textContent = 'backend page, commands sent';</script>\n"
      "await-request\nstderr going down\nexit 3\n");
  start();
  std::vector<AccessibleNode> page;
  // A command that got through would restart or open something: stop waiting then.
  ASSERT_TRUE(eventually([&] {
    page = a11y_->window_contents(app_->pid(), kTitle);
    return e2e::shows_text(page, "backend page, commands sent") || find_record("app", "restart") ||
           find_record("app", "open-log");
  })) << describe(page);
  ASSERT_FALSE(find_record("app", "restart"));
  ASSERT_FALSE(find_record("app", "open-log"));
  ASSERT_TRUE(await_record("backend", "crashed"));
  EXPECT_EQ(find_record("backend", "crashed").value()["result"], "sidecar exited code=Some(3) signal=None\ngoing down");
  page = a11y_->window_contents(app_->pid(), kTitle);
  EXPECT_TRUE(e2e::shows_text(page, "backend page, commands sent")) << describe(page);
  EXPECT_FALSE(e2e::find_node(page, "heading", "Startup failed"));

  close_main_window();
  EXPECT_EQ(app_->wait_exit(), 0);
  EXPECT_FALSE(find_record("app", "restart"));
  EXPECT_FALSE(find_record("app", "open-log"));
}

TEST_F(FailureDisplay, ARuntimeSilentFor60sTimesOut) {
  make_stage("hang\n");
  start();
  await_failure(
      "startup timed out (still not listening after 60s). The backend process is alive but never announced an "
      "address.");
}

// The failure view's actions, used as a user would: "Open Log" with the keyboard hands the
// event log to the desktop's default handler (a stand-in viewer registered for plain text),
// "Restart Tessaly" with the pointer starts the program again.
class FailureActions : public FailureDisplay {
 protected:
  // A viewer set as the default for `type` in the test's own data and config folders; it
  // writes the file it was given to `opened`.
  void register_viewer(const std::string& type = "text/plain") {
    const auto viewer = dir_.path() / "viewer";
    write_file(viewer, "#!/bin/sh\nprintf '%s\\n' \"$1\" > " + opened_.string() + ".part && mv " +
                           opened_.string() + ".part " + opened_.string() + "\n");
    std::filesystem::permissions(viewer, std::filesystem::perms::owner_all);
    write_file(dir_.path() / "data" / "applications" / "tsy-test-viewer.desktop",
               "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" + viewer.string() +
                   " %f\nMimeType=" + type + ";\n");
    write_file(dir_.path() / "config" / "mimeapps.list",
               "[Default Applications]\n" + type + "=tsy-test-viewer.desktop\n");
  }

  // The buttons under the reason, once the failure view shows them.
  std::vector<AccessibleNode> await_actions() {
    auto page = await_failure("backend entry missing: " + (stage() / kEntry).string());
    EXPECT_EQ(e2e::names_of(page, "push button"), (std::vector<std::string>{"Restart Tessaly", "Open Log"}));
    return page;
  }

  void run_tool(const std::string& arguments) {
    ASSERT_EQ(std::system((std::string(XDOTOOL_EXECUTABLE) + " " + arguments).c_str()), 0) << arguments;
  }

  void click(const std::vector<AccessibleNode>& page, const std::string& button_name) {
    const auto button = e2e::find_node(page, "push button", button_name);
    ASSERT_TRUE(button) << button_name;
    run_tool("mousemove --sync " + std::to_string(button->x + button->width / 2) + " " +
             std::to_string(button->y + button->height / 2) + " click 1");
  }

  // The system's data folders as a desktop without any program registered for a type: each
  // entry of /usr/share but its applications. For XDG_DATA_DIRS.
  std::string data_dirs_without_applications() {
    const auto share = dir_.path() / "share";
    std::filesystem::create_directories(share);
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share")) {
      if (entry.path().filename() != "applications") {
        std::filesystem::create_directory_symlink(entry.path(), share / entry.path().filename());
      }
    }
    return share.string();
  }

  // The "app"/"open-log" records' results, once `count` are there.
  std::vector<std::string> open_log_results(std::size_t count) {
    std::vector<std::string> results;
    eventually([&] {
      results.clear();
      for (const auto& record : records()) {
        if (record.is_object() && record["who"] == "app" && record["what"] == "open-log") results.push_back(record["result"]);
      }
      return results.size() >= count;
    });
    return results;
  }

  // Clicks "Open Log" on a desktop where no program opens the log; the opener's failure is
  // recorded first, and the second record, which says the fallback taken, is returned.
  std::string open_log_without_a_handler() {
    make_stage("", {.entry = false});
    start({{"XDG_DATA_DIRS", data_dirs_without_applications()}});
    click(await_actions(), "Open Log");
    const auto results = open_log_results(2);
    EXPECT_EQ(results.size(), 2u);
    if (results.size() != 2) return {};
    EXPECT_TRUE(results[0].starts_with("failed: ")) << results[0];
    return results[1];
  }

  std::filesystem::path opened_ = dir_.path() / "opened";
};

TEST_F(FailureActions, OpenLogHandsTheEventLogToTheDefaultHandler) {
  register_viewer();
  make_stage("", {.entry = false});
  start();
  const auto page = await_actions();
  std::optional<Window> window = x_.find_window(app_->pid(), kTitle);
  ASSERT_TRUE(window);
  // Keyboard only: the first two stops of the tab order are the two buttons, and the focused
  // one wears a ring (the muted grey, 2 px, 2 px off its edge) that the other lacks.
  run_tool("windowfocus --sync " + std::to_string(*window) + " key --delay 100 Tab Tab");
  const auto [left, top] = x_.position(*window);
  auto ring_left_of = [&](const std::string& name) {
    const auto button = e2e::find_node(page, "push button", name).value();
    return x_.capture(*window).at(button.x - left - 3, button.y - top + button.height / 2) == kRing;
  };
  EXPECT_TRUE(eventually([&] { return ring_left_of("Open Log"); })) << "no focus ring on Open Log";
  EXPECT_FALSE(ring_left_of("Restart Tessaly"));
  run_tool("key Return");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(opened_); })) << "the viewer was not started";
  EXPECT_EQ(read_file(opened_), log_path().string() + "\n");
  ASSERT_TRUE(await_record("app", "open-log"));
  EXPECT_EQ(find_record("app", "open-log").value()["result"], "opened " + log_path().string());
  EXPECT_FALSE(find_record("app", "restart"));
  EXPECT_TRUE(running(app_->pid()));
}

// Nothing on the desktop opens the log: the file manager on the session bus shows it,
// selected in its folder.
TEST_F(FailureActions, OpenLogWithoutAHandlerShowsTheLogInTheFileManager) {
  StandInFileManager file_manager;
  EXPECT_EQ(open_log_without_a_handler(), "fallback: selected in its folder");
  EXPECT_EQ(file_manager.shown(), std::vector<std::string>{"file://" + log_path().string()});
  EXPECT_TRUE(running(app_->pid()));
}

// Neither a handler for the log nor a file manager on the bus: the folder goes to the
// program registered for folders.
TEST_F(FailureActions, OpenLogWithoutAHandlerOrAFileManagerOpensTheFolder) {
  register_viewer("inode/directory");
  EXPECT_EQ(open_log_without_a_handler(), "fallback: opened its folder");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(opened_); })) << "the folder viewer was not started";
  EXPECT_EQ(read_file(opened_), log_path().parent_path().string() + "\n");
}

TEST_F(FailureActions, RestartStartsTheProgramAgain) {
  make_stage("", {.entry = false});
  start();
  click(await_actions(), "Restart Tessaly");
  ASSERT_TRUE(await_record("app", "restart"));
  EXPECT_EQ(find_record("app", "restart").value()["result"], "relaunching");
  EXPECT_EQ(app_->wait_exit(), 0);
  // The new instance runs from the same file and fails the same way, on a log of its own run.
  std::vector<pid_t> instances;
  EXPECT_TRUE(eventually([&] { return !(instances = instances_of(stage() / "tsy-desktop", app_->pid())).empty(); }));
  EXPECT_TRUE(eventually([&] {
    std::size_t launches = 0;
    for (const auto& record : records()) launches += record.is_object() && record["what"] == "launch-backend";
    return launches == 2;
  }));
}

// "Restart Tessaly" while the runtime, silent past the start-up bound, ignores the stop
// request: the window is gone while the runtime still has its grace; the program ends once
// the runtime has gone and starts again.
TEST_F(FailureActions, RestartTakesTheWindowAwayBeforeTheBackendsGraceIsOver) {
  const auto record = dir_.path() / "runtime";
  make_stage("ignore-term\nrecord " + record.string() + "\nhang\n");
  start();
  const auto [runtime, keeper] = await_runtime(record);
  const auto page = await_failure(
      "startup timed out (still not listening after 60s). The backend process is alive but never announced an "
      "address.");
  ASSERT_TRUE(running(runtime));
  click(page, "Restart Tessaly");
  // Seen in one look: the window already unmapped, the runtime still there.
  bool runtime_running_when_gone = false;
  ASSERT_TRUE(eventually([&] {
    if (x_.find_window(app_->pid(), kTitle)) return false;
    runtime_running_when_gone = running(runtime);
    return true;
  })) << "the window never went";
  EXPECT_TRUE(runtime_running_when_gone) << "the window stayed until the backend had stopped";
  EXPECT_EQ(app_->wait_exit(), 0);
  EXPECT_FALSE(running(runtime) || running(keeper));
  EXPECT_EQ(find_record("app", "restart").value()["result"], "relaunching");
  EXPECT_EQ(find_record("backend", "shutdown").value()["result"], "killed: true");
}

// The main window closed while the update window is open and the runtime ignores the stop
// request: the update window keeps answering (read through the accessibility bus, which the
// main thread serves) while the runtime still has its grace; the runtime then goes, and the
// program ends once that window closes too.
TEST_F(FailureDisplay, TheUpdateWindowAnswersWhileTheBackendStops) {
  const auto record = dir_.path() / "runtime";
  make_stage("ignore-term\nrecord " + record.string() + "\nhang\n");
  start();
  const auto [runtime, keeper] = await_runtime(record);
  SessionBus bus;
  std::optional<std::string> name;
  ASSERT_TRUE(eventually([&] { return (name = bus.name_of(app_->pid())).has_value(); }));
  ASSERT_TRUE(bus.activate(*name, "/com/mallowfen/tsy_desktop", "check-for-updates"));
  std::optional<Window> update;
  ASSERT_TRUE(eventually([&] { return (update = x_.find_window(app_->pid(), kUpdateTitle)).has_value(); }));
  close_main_window();
  // Seen in one look: the main window gone, the update window answering, the runtime there.
  bool answered_during_grace = false;
  ASSERT_TRUE(eventually([&] {
    if (x_.find_window(app_->pid(), kTitle)) return false;
    const bool answered = !a11y_->window_contents(app_->pid(), kUpdateTitle).empty();
    answered_during_grace = answered && running(runtime);
    return true;
  })) << "the main window never went";
  EXPECT_TRUE(answered_during_grace) << "the update window did not answer while the backend stopped";
  EXPECT_TRUE(eventually([&] { return !running(runtime) && !running(keeper); }, kGracePlusOne));
  EXPECT_TRUE(running(app_->pid())) << "the program ended with the update window open";
  x_.send_delete(*update);
  EXPECT_EQ(app_->wait_exit(), 0);
}

// The process tree: a detached child in its own process group and a double-forked daemon
// in its own session, below the runtime, below the keeper.
class ProcessTree : public FailureDisplay {
 protected:
  std::vector<pid_t> start_tree() {
    const auto tree = dir_.path() / "tree";
    std::filesystem::create_directories(tree);
    make_stage("record " + (tree / "runtime").string() + "\nspawn-tree " + tree.string() + "\nhang\n");
    start();
    auto [runtime, keeper] = await_runtime(tree / "runtime");
    std::optional<pid_t> child, daemon;
    EXPECT_TRUE(eventually([&] {
      return (child = read_pid(tree / "child.pid")) && (daemon = read_pid(tree / "daemon.pid"));
    }));
    std::vector<pid_t> pids{keeper, runtime, child.value_or(-1), daemon.value_or(-1)};
    for (pid_t pid : pids) EXPECT_TRUE(running(pid)) << pid;
    return pids;
  }

  static bool all_gone(const std::vector<pid_t>& pids) {
    return std::ranges::none_of(pids, [](pid_t pid) { return running(pid); });
  }
};

TEST_F(ProcessTree, EndsWhenTheMainWindowCloses) {
  const auto pids = start_tree();
  close_main_window();
  EXPECT_TRUE(eventually([&] { return all_gone(pids); }, kTreeGone));
  EXPECT_EQ(app_->wait_exit(), 0);
}

TEST_F(ProcessTree, EndsWhenTheProgramIsKilled) {
  const auto pids = start_tree();
  ::kill(app_->pid(), SIGKILL);
  EXPECT_TRUE(eventually([&] { return all_gone(pids); }, kTreeGone));
}

TEST_F(ProcessTree, ARuntimeTrappingSigtermSavesBeforeItEnds) {
  const auto saved = dir_.path() / "saved";
  make_stage("trap-term " + saved.string() + "\nrecord " + (dir_.path() / "runtime").string() + "\nhang\n");
  start();
  auto [runtime, keeper] = await_runtime(dir_.path() / "runtime");
  close_main_window();
  EXPECT_EQ(app_->wait_exit(), 0);
  EXPECT_EQ(read_file(saved), "saved\n");
  EXPECT_TRUE(eventually([&] { return all_gone({runtime, keeper}); }, kTreeGone));
}

TEST_F(ProcessTree, ARuntimeIgnoringSigtermIsKilledAfterTheGrace) {
  make_stage("ignore-term\nrecord " + (dir_.path() / "runtime").string() + "\nhang\n");
  start();
  auto [runtime, keeper] = await_runtime(dir_.path() / "runtime");
  close_main_window();
  EXPECT_TRUE(eventually([&] { return all_gone({runtime, keeper}); }, kGracePlusOne));
  EXPECT_EQ(app_->wait_exit(), 0);
}

}  // namespace
}  // namespace tsy::gui
