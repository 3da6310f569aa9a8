// The update flow of the real program end to end: a local HTTPS feed offers version 0.2.0,
// the program announces it in its update window, and the user's click installs it (a
// stand-in installer records how it was started) or ends in the failure the page shows; a
// stalled download ends at once when the user cancels it or closes the window.
// The page is read through the accessibility bus and driven with real pointer clicks and key
// presses.
#include "update_flow.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>

#include <cstring>

namespace tsy::e2e {
namespace {

constexpr const char* kPackagePath = "/packages/Tessaly-0.2.0.zip";
constexpr const char* kInstallerName = "Tessaly-setup.exe";

// Stands in for the real installer: writes the path it was started as and its arguments,
// one a line, to the file the test names.
constexpr const char* kStandInInstaller = R"(#!/bin/sh
printf '%s\n' "$0" "$@" > "$TSY_E2E_INSTALLER_RECORD.part"
mv "$TSY_E2E_INSTALLER_RECORD.part" "$TSY_E2E_INSTALLER_RECORD"
)";

// A ZIP with the stand-in installer at its top level.
std::string make_package() { return tsy::testing::make_zip({{.name = kInstallerName, .data = kStandInInstaller}}); }

TEST_F(UpdateFlow, InstallsASignedUpdate) {
  const std::string package = make_package();
  set_routes({{kManifestPath, {{"body", manifest(kPackagePath, sign(package)).dump()}}},
              {kPackagePath, {{"body_base64", tsy::base64_encode(package)}}}});
  start_program();
  const pid_t runtime = await_backend();
  ASSERT_GT(runtime, 0);

  // The start-up check announces the version by itself.
  const Window window = await_update_window();
  ASSERT_NE(window, 0u);
  auto page = await_page("Version 0.2.0 is available", {"Skip This Version", "Later", "Update"},
                         {"You have 0.1.0.", "Faster start-up."});
  EXPECT_TRUE(await_record("update", "check", "found 0.2.0"));
  EXPECT_TRUE(await_record("update", "window", "opened"));
  EXPECT_EQ(manifest_requests(), 1u);

  click(window, page, "Update");

  // The installer from the package is started from a fresh temporary folder with the
  // passive-mode arguments and none of the program's own (it was started with none), and
  // the program ends; it stopped the backend runtime on the way, so that the installer
  // finds no file in use.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(installer_record_); }))
      << "no installer started";
  const auto started = read_lines(installer_record_);
  ASSERT_EQ(started.size(), 5u);
  const std::filesystem::path installer = started[0];
  EXPECT_EQ(installer.filename(), kInstallerName);
  EXPECT_EQ(installer.parent_path().parent_path(), dir() / "tmp");
  EXPECT_TRUE(installer.parent_path().filename().string().starts_with("Tessaly-0.2.0-updater-"));
  EXPECT_EQ(std::vector<std::string>(started.begin() + 1, started.end()),
            (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS"}));
  EXPECT_EQ(app_->wait_exit(), std::make_optional(0));
  EXPECT_TRUE(await_record("backend", "shutdown", "killed: true"));
  EXPECT_TRUE(eventually([&] { return !running(runtime); })) << "the backend runtime outlived the program";
  if (running(runtime)) ::kill(runtime, SIGKILL);
}

TEST_F(UpdateFlow, RefusesATamperedPackageAndReportsAMissingOne) {
  const std::string package = make_package();
  std::string tampered = package;
  tampered[tampered.size() / 2] ^= 0x01;
  set_routes({{kManifestPath, {{"body", manifest(kPackagePath, sign(package)).dump()}}},
              {kPackagePath, {{"body_base64", tsy::base64_encode(tampered)}}}});
  start_program();

  const Window window = await_update_window();
  ASSERT_NE(window, 0u);
  auto page = await_page("Version 0.2.0 is available", {"Skip This Version", "Later", "Update"});
  click(window, page, "Update");

  page = await_page("Update failed", {"Close", "Try Again"}, {"The signature verification failed"});
  EXPECT_TRUE(await_record("update", "install", "failed: The signature verification failed"));

  // "Try Again" asks the feed once more; this time the package it names is not there.
  set_routes({{kManifestPath, {{"body", manifest("/packages/missing.zip", sign(package)).dump()}}}});
  ASSERT_EQ(manifest_requests(), 1u);
  click(window, page, "Try Again");
  page = await_page("Version 0.2.0 is available", {"Skip This Version", "Later", "Update"});
  EXPECT_EQ(manifest_requests(), 2u);
  click(window, page, "Update");

  page = await_page("Update failed", {"Close", "Try Again"},
                    {"`Download request failed with status: 404 Not Found`"});
  EXPECT_TRUE(
      await_record("update", "install", "failed: `Download request failed with status: 404 Not Found`"));
  EXPECT_FALSE(std::filesystem::exists(installer_record_));

  // Closing every window ends the program normally.
  EXPECT_TRUE(eventually([&] {
    for (Window each : x_.windows_of(app_->pid())) x_.send_delete(each);
    return app_->ended();
  }));
  EXPECT_EQ(app_->wait_exit(), std::make_optional(0));
}

// A package signed with plain `minisign -S` names no release, so the feed could offer an
// old one as 0.2.0: the program refuses it and tells the publisher how to sign.
TEST_F(UpdateFlow, RefusesASignatureThatDoesNotNameTheRelease) {
  const std::string package = make_package();
  set_routes({{kManifestPath, {{"body", manifest(kPackagePath, sign(package, "tsy-desktop 0.0.9")).dump()}}},
              {kPackagePath, {{"body_base64", tsy::base64_encode(package)}}}});
  start_program();
  click_update("0.2.0");

  const std::string refusal =
      "the signature does not name the version (sign the package with `tsy-release sign`, which names its version "
      "and platform, or build the program with TSY_REQUIRE_BOUND_SIGNATURES=OFF to accept plain minisign signatures)";
  await_install_failure(refusal);
  EXPECT_FALSE(std::filesystem::exists(installer_record_));
  EXPECT_TRUE(updater_folders().empty());
  EXPECT_FALSE(app_->ended());
}

// The phases of the update window with a "Later", "Close" or "OK" button.
enum class Phase { Available, Failed, UpToDate };

// A key pressed in the update window in one phase, and what follows.
struct WindowKey {
  const char* name;
  Phase phase;
  const char* key;  // as xdotool names it
  // The page shown next; empty: the window closes and the program runs on.
  std::string next_title;
  std::vector<std::string> next_buttons;
  std::size_t feed_requests;  // manifest requests the key leads to
  // The update record the key leads to, what and result; empty: none.
  std::pair<std::string, std::string> record;
};

void PrintTo(const WindowKey& key, std::ostream* out) { *out << key.name; }

class UpdateWindowKeys : public UpdateFlow, public ::testing::WithParamInterface<WindowKey> {
 protected:
  // Starts the program and brings its update window to `phase`. A failed check is left
  // with a feed that now answers "no update", so that "Try Again" shows a change.
  Window reach(Phase phase) {
    // A package that fails its check: "Update" then ends in the failed phase, not the program.
    const std::string package = make_package();
    std::string tampered = package;
    tampered[tampered.size() / 2] ^= 0x01;
    switch (phase) {
      case Phase::Available:
        set_routes({{kManifestPath, {{"body", manifest(kPackagePath, sign(package)).dump()}}},
                    {kPackagePath, {{"body_base64", tsy::base64_encode(tampered)}}}});
        break;
      case Phase::Failed:
        set_routes({{kManifestPath, {{"status", 500}}}});
        break;
      case Phase::UpToDate:
        set_routes({{kManifestPath, {{"status", 204}}}});
        break;
    }
    start_program();
    // The start-up check opens the window only for an update; for the others the menu does,
    // once that check is over (a check already running would be the one shown).
    if (phase != Phase::Available) {
      EXPECT_TRUE(eventually([&] { return count_records("update", "check") == 1; }));
      check_from_the_menu();
    }
    const Window window = await_update_window();
    switch (phase) {
      case Phase::Available:
        await_page("Version 0.2.0 is available", {"Skip This Version", "Later", "Update"});
        break;
      case Phase::Failed:
        await_page("Update failed", {"Close", "Try Again"});
        set_routes({{kManifestPath, {{"status", 204}}}});
        break;
      case Phase::UpToDate:
        await_page("You're up to date", {"OK"});
        break;
    }
    return window;
  }

  // The update records of what a button can start: a check, an install, a skip or a restart.
  std::size_t count_actions() const {
    return std::ranges::count_if(records(), [](const json& record) {
      return record.is_object() && record["who"] == "update" &&
             (record["what"] == "check" || record["what"] == "install" || record["what"] == "skip" ||
              record["what"] == "restart");
    });
  }

  // Presses `key` on the X server's keyboard with `window` focused.
  void press(Window window, const std::string& key) {
    ASSERT_EQ(run(std::string(XDOTOOL_EXECUTABLE) + " windowfocus --sync " + std::to_string(window) + " key " + key),
              0);
  }
};

// As in any dialog: Escape does what "Later", "Close" or "OK" does, Enter what the
// highlighted button does. Real key presses reach the real window, transient for the main one.
TEST_P(UpdateWindowKeys, DoWhatTheButtonsDo) {
  const WindowKey& key = GetParam();
  const Window window = reach(key.phase);
  ASSERT_NE(window, 0u);
  ASSERT_FALSE(HasFailure());
  const std::size_t requests = manifest_requests();
  const std::size_t actions = count_actions();

  press(window, key.key);

  if (key.next_title.empty()) {
    EXPECT_TRUE(eventually([&] { return !x_.find_window(app_->pid(), kWindowTitle); })) << "the window stayed";
    EXPECT_TRUE(x_.find_window(app_->pid(), "Tessaly")) << "no main window";
    EXPECT_FALSE(app_->ended());
  } else {
    await_page(key.next_title, key.next_buttons);
  }
  if (!key.record.first.empty()) {
    EXPECT_TRUE(await_record("update", key.record.first, key.record.second));
  }
  EXPECT_TRUE(eventually([&] { return manifest_requests() == requests + key.feed_requests; }));
  // Nothing else was started: no skip, install, check or restart beyond the one expected.
  EXPECT_EQ(count_actions(), actions + (key.record.first.empty() ? 0 : 1));
  EXPECT_EQ(manifest_requests(), requests + key.feed_requests);
  EXPECT_FALSE(std::filesystem::exists(installer_record_));
}

INSTANTIATE_TEST_SUITE_P(
    Phases, UpdateWindowKeys,
    ::testing::Values(
        WindowKey{"AvailableEscapeIsLater", Phase::Available, "Escape", "", {}, 0, {}},
        WindowKey{"AvailableEnterIsUpdate", Phase::Available, "Return", "Update failed", {"Close", "Try Again"}, 0,
                  {"install", "failed: The signature verification failed"}},
        WindowKey{"FailedEscapeIsClose", Phase::Failed, "Escape", "", {}, 0, {}},
        WindowKey{"FailedEnterIsTryAgain", Phase::Failed, "Return", "You're up to date", {"OK"}, 1,
                  {"check", "already up to date"}},
        WindowKey{"UpToDateEscapeIsOk", Phase::UpToDate, "Escape", "", {}, 0, {}},
        WindowKey{"UpToDateEnterIsOk", Phase::UpToDate, "Return", "", {}, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A download that stops after its first bytes for `pause_ms` (by default longer than the
// stall rule, 30 s).
class StalledDownload : public UpdateFlow {
 protected:
  // Announces 0.2.0, starts its download with "Update" and waits until its first bytes are
  // on disk. Returns the update window and its page. `legacy`: the package's signature is
  // over the whole file rather than its hash.
  std::pair<Window, std::vector<AccessibleNode>> start_stalled_download(int pause_ms = 60000, bool legacy = false) {
    const std::string package = make_package();
    const std::string signature = sign(package, "timestamp:1700000000\tversion:0.2.0\tplatform:linux-x86_64", legacy);
    set_routes({{kManifestPath, {{"body", manifest(kPackagePath, signature).dump()}}},
                {kPackagePath,
                 {{"body_base64", tsy::base64_encode(package)},
                  {"pause_after", package.size() / 2},
                  {"pause_ms", pause_ms}}}});
    start_program();
    const Window window = await_update_window();
    if (window == 0) return {};
    auto page = await_page("Version 0.2.0 is available", {"Skip This Version", "Later", "Update"});
    click(window, page, "Update");
    page = await_page("Downloading 0.2.0…", {"Cancel"});
    EXPECT_TRUE(eventually([&] { return updater_folders().size() == 1; })) << "the download never started";
    return {window, page};
  }

  // After a cancel: the record, the window gone, nothing of the download left, no installer;
  // closing the main window then ends the program normally.
  void expect_cancelled() {
    EXPECT_TRUE(await_record("update", "install", "cancelled"));
    EXPECT_TRUE(eventually([&] { return !x_.find_window(app_->pid(), kWindowTitle); }))
        << "the update window is still open";
    EXPECT_TRUE(eventually([&] { return updater_folders().empty(); })) << "the partial download is left";
    EXPECT_FALSE(std::filesystem::exists(installer_record_));
    EXPECT_TRUE(eventually([&] {
      for (Window each : x_.windows_of(app_->pid())) x_.send_delete(each);
      return app_->ended();
    }));
    EXPECT_EQ(app_->wait_exit(), std::make_optional(0));
  }
};

TEST_F(StalledDownload, CancelEndsIt) {
  auto [window, page] = start_stalled_download();
  ASSERT_NE(window, 0u);
  click(window, page, "Cancel");
  expect_cancelled();
}

// A download killed with the program leaves its folder with the partial package; the next
// start removes it, since no running instance holds it any more.
TEST_F(StalledDownload, WhatAKilledDownloadLeftGoesAtTheNextStart) {
  auto [window, page] = start_stalled_download();
  ASSERT_NE(window, 0u);
  const auto left = updater_folders();
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(::kill(app_->pid(), SIGKILL), 0);
  EXPECT_EQ(app_->wait_exit(), std::nullopt) << "killed, not exited";
  EXPECT_EQ(updater_folders(), left) << "the folder went with the kill already";

  start_program();
  EXPECT_TRUE(await_record("update", "cleanup", "removed " + left[0]));
  EXPECT_TRUE(updater_folders().empty());
  EXPECT_FALSE(app_->ended());
}

TEST_F(StalledDownload, ClosingTheWindowEndsIt) {
  auto [window, page] = start_stalled_download();
  ASSERT_NE(window, 0u);
  x_.send_delete(window);
  expect_cancelled();
}

// Closing the main window during a download stops the backend at once; the update window
// stays and the download goes on to the installer, after which the program ends.
TEST_F(StalledDownload, ClosingTheMainWindowLeavesTheDownloadGoing) {
  auto [window, page] = start_stalled_download(8000);
  ASSERT_NE(window, 0u);
  const auto main = x_.find_window(app_pid(), "Tessaly");
  ASSERT_TRUE(main) << "no main window";
  x_.send_delete(*main);
  EXPECT_TRUE(await_record("backend", "shutdown", "killed: true"));
  EXPECT_TRUE(eventually([&] { return !x_.find_window(app_pid(), "Tessaly"); })) << "the main window stayed";
  EXPECT_TRUE(x_.find_window(app_pid(), kWindowTitle)) << "the update window went with the main window";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(installer_record_); })) << "no installer started";
  EXPECT_EQ(app_->wait_exit(), std::make_optional(0));
  for (const auto& record : records()) {
    EXPECT_FALSE(record.is_object() && record["what"] == "install" && record["result"] == "cancelled") << record;
  }
}

}  // namespace
}  // namespace tsy::e2e

namespace tsy::e2e {
namespace {

// Holds the opens of one file (fanotify permission events): the opener waits inside open()
// until the open is passed on, so a test can act while the program stands exactly where it
// opens the file. Closing the group lets every open still held go on.
class OpenGate {
 public:
  explicit OpenGate(const std::filesystem::path& file)
      : group_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC)) {
    marked_ = group_ >= 0 && ::fanotify_mark(group_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) == 0;
  }
  ~OpenGate() { release(); }
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  bool marked() const { return marked_; }

  // Waits (generously) for the next open and holds it.
  bool hold_next() {
    pollfd ready{.fd = group_, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(gui::kPatience).count())) != 1) return false;
    fanotify_event_metadata event{};
    if (::read(group_, &event, sizeof event) != sizeof event) return false;
    held_ = event.fd;
    return true;
  }
  // Lets the held open go on.
  void pass() {
    if (held_ < 0) return;
    const fanotify_response allow{.fd = held_, .response = FAN_ALLOW};
    [[maybe_unused]] auto written = ::write(group_, &allow, sizeof allow);
    ::close(std::exchange(held_, -1));
  }
  // Lets the held open and every later one go on.
  void release() {
    pass();
    if (group_ >= 0) ::close(std::exchange(group_, -1));
  }

 private:
  int group_;
  bool marked_ = false;
  int held_ = -1;
};

// A step after the download, and how the test reaches it: the opens of the package the
// program makes there before the one held, and whether its signature is over the whole
// file (then checking it opens the package).
struct Step {
  const char* name;
  bool legacy_signature;
  int opens_before;
  const char* title;
};

void PrintTo(const Step& step, std::ostream* out) { *out << step.name; }

class CancelAtEachStep : public StalledDownload, public ::testing::WithParamInterface<Step> {};

// The program is held where it opens its package in the step (after the whole body has
// arrived), the user cancels, and the program goes on: it stops before the next step with
// nothing installed and runs on.
TEST_P(CancelAtEachStep, InstallsNothingAndTheProgramRunsOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "holding the program at a step takes fanotify permission events, which need root";
  const Step& step = GetParam();
  auto [window, page] = start_stalled_download(5000, step.legacy_signature);
  ASSERT_NE(window, 0u);
  const auto folders = updater_folders();
  ASSERT_EQ(folders.size(), 1u);
  OpenGate gate(dir() / "tmp" / folders[0] / "Tessaly-0.2.0-package");
  ASSERT_TRUE(gate.marked()) << "fanotify: " << std::strerror(errno);
  for (int i = 0; i < step.opens_before; ++i) {
    ASSERT_TRUE(gate.hold_next());
    gate.pass();
  }
  ASSERT_TRUE(gate.hold_next()) << "the program never opened its package";
  page = await_page(step.title, {"Cancel"});
  click(window, page, "Cancel");
  await_page("Cancelling…", {});
  gate.release();
  expect_cancelled();
}

INSTANTIATE_TEST_SUITE_P(Steps, CancelAtEachStep,
                         ::testing::Values(Step{"Verifying", true, 0, "Verifying 0.2.0…"},
                                           Step{"Unpacking", false, 1, "Unpacking 0.2.0…"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tsy::e2e
