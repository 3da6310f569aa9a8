// Real updates on Linux, end to end with real builds: a per-user install of 0.1.0 (the
// documented first-install command) updates itself to 0.2.0 packed, signed and published
// with tsy-release; a 0.3.0 that fails at start is rolled back to 0.2.0 and not offered
// again. A Debian-packaged build hands its package to a stand-in pkexec and restarts, or
// shows pkexec's refusal.
#include <sys/stat.h>

#include <chrono>

#include "update_flow.h"

namespace tsy::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAppId = "com.mallowfen.tsy-desktop";

// Records its arguments and the first bytes of the package it was given, waits until the
// file $TSY_E2E_PKEXEC_HOLD exists (when named), then exits with $TSY_E2E_PKEXEC_STATUS after
// saying what a refusing pkexec says.
constexpr const char* kStandInPkexec = R"(#!/bin/sh
{ printf '%s\n' "$@"; head -c 8 "$4" | od -An -c; } > "$TSY_E2E_PKEXEC_RECORD.part"
mv "$TSY_E2E_PKEXEC_RECORD.part" "$TSY_E2E_PKEXEC_RECORD"
while [ -n "$TSY_E2E_PKEXEC_HOLD" ] && [ ! -e "$TSY_E2E_PKEXEC_HOLD" ]; do sleep 0.05; done
if [ "${TSY_E2E_PKEXEC_STATUS:-0}" != 0 ]; then
  echo "Error executing command as another user: Not authorized" >&2
fi
exit "${TSY_E2E_PKEXEC_STATUS:-0}"
)";

// The program file a process runs, resolved.
std::string executable_of(pid_t pid) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// A running process (not `except`) whose program file is `program`.
std::optional<pid_t> process_running(const fs::path& program, std::optional<pid_t> except = std::nullopt) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid != except && running(pid) && executable_of(pid) == program.string()) return pid;
  }
  return std::nullopt;
}

// The user's own argument the program is started with in these tests.
constexpr const char* kArgument = "somefile.txt";

// What a process was started with, its program left out.
std::vector<std::string> arguments_of(pid_t pid) {
  std::vector<std::string> words = command_line_of(pid);
  if (!words.empty()) words.erase(words.begin());
  return words;
}

std::string output_of(const std::string& command) {
  std::string output;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
  }
  return output;
}

class LinuxUpdate : public UpdateFlow {
 protected:
  void TearDown() override {
    // Programs the test did not start itself: the restarted and rolled-back ones.
    if (followed_ && running(*followed_)) {
      ::kill(*followed_, SIGTERM);
      eventually([&] { return !running(*followed_); }, 10s);
    }
    UpdateFlow::TearDown();
  }

  std::string tsy_release(const std::string& arguments) {
    return shell_quote(TSY_RELEASE_EXECUTABLE) + " " + arguments + " >/dev/null";
  }

  // Signs `package` for `version` on `platform` with tsy-release and the test key, writes
  // the feed with tsy-release, and serves both.
  void publish(const fs::path& package, const std::string& version, const std::string& platform) {
    ASSERT_EQ(run(tsy_release("sign --key " + shell_quote(TEST_SECRET_KEY) + " --version " + version +
                              " --platform " + platform + " " + shell_quote(package.string()))),
              0);
    write_file(dir() / "notes.txt", "Release " + version + ".");
    const std::string url_path = "/packages/" + package.filename().string();
    const fs::path feed = dir() / "feed.json";
    ASSERT_EQ(run(tsy_release("manifest --out " + shell_quote(feed.string()) + " --version " + version +
                              " --notes-file " + shell_quote((dir() / "notes.txt").string()) + " --platform " +
                              platform + " --url https://127.0.0.1:" + std::to_string(FEED_PORT) + url_path +
                              " --signature " + shell_quote(package.string() + ".minisig"))),
              0);
    set_routes({{kManifestPath, {{"body_file", feed.string()}}}, {url_path, {{"body_file", package.string()}}}});
  }

  fs::path pack(const fs::path& stage, const std::string& version) {
    const fs::path out = dir() / ("tsy-desktop-" + version + "-linux-x86_64.tar.gz");
    EXPECT_EQ(run(tsy_release("pack " + shell_quote(stage.string()) + " -o " + shell_quote(out.string()))), 0);
    return out;
  }

  std::string environment() const {
    return "HOME=" + shell_quote((dir() / "home").string()) + " XDG_DATA_HOME=" + shell_quote(data_.string()) + " ";
  }

  std::size_t count_backend_ready() const { return count_records("backend", "ready"); }

  // Waits until a process runs `program` (other than `before`), follows it, and waits for
  // its backend.
  pid_t await_program(const fs::path& program, pid_t before, std::chrono::milliseconds patience) {
    std::optional<pid_t> pid;
    std::error_code no_link;
    EXPECT_TRUE(eventually([&] { return (pid = process_running(program, before)).has_value(); }, patience))
        << "no process runs " << program << "; current: " << fs::read_symlink(root_ / "current", no_link)
        << "; the event log:\n"
        << read_file(log_);
    if (!pid) return -1;
    follow(*pid);
    return *pid;
  }

  // Clicks "Update" on the announcement of `version`.
  fs::path data_ = dir() / "data";
  fs::path root_ = data_ / kAppId / "app";
  fs::path launcher_ = dir() / "home" / ".local" / "bin" / "tsy-desktop";
  fs::path prefs_ = data_ / kAppId / "update.json";
};

TEST_F(LinuxUpdate, APerUserInstallUpdatesItselfAndRollsBackAVersionThatFailsToStart) {
  // The first install, as the README gives it.
  const fs::path first = pack(USER_0_1_0_STAGE, "0.1.0");
  ASSERT_EQ(run(environment() + "sh -c " +
                shell_quote("mkdir -p " + shell_quote((dir() / "unpacked").string()) + " && tar -xzf " +
                            shell_quote(first.string()) + " -C " + shell_quote((dir() / "unpacked").string()) +
                            " && " + shell_quote((dir() / "unpacked" / "install-user").string()) + " >/dev/null")),
            0);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.1.0");
  EXPECT_EQ(fs::canonical(launcher_), root_ / "0.1.0" / "tsy-desktop");
  const fs::path entry = data_ / "applications" / (std::string(kAppId) + ".desktop");
  EXPECT_NE(read_file(entry).find("Exec=" + launcher_.string() + "\n"), std::string::npos) << read_file(entry);
  EXPECT_EQ(run(std::string(DESKTOP_FILE_VALIDATE_EXECUTABLE) + " " + shell_quote(entry.string())), 0);
  EXPECT_TRUE(fs::exists(data_ / "icons" / "hicolor" / "scalable" / "apps" / (std::string(kAppId) + ".svg")));

  // 0.2.0 published; the start-up check of 0.1.0, started with an argument of the user's,
  // finds it and the user clicks Update.
  publish(pack(USER_0_2_0_STAGE, "0.2.0"), "0.2.0", "linux-x86_64");
  start_program(launcher_, {}, {kArgument});
  ASSERT_GT(await_backend(), 0);
  click_update("0.2.0");
  EXPECT_EQ(app_->wait_exit(), std::make_optional(0));

  // What comes back is 0.2.0's own program, with the same argument and the backend up.
  const fs::path second = root_ / "0.2.0" / "tsy-desktop";
  const pid_t updated = await_program(second, app_->pid(), gui::kPatience);
  ASSERT_GT(updated, 0);
  EXPECT_EQ(arguments_of(updated), std::vector<std::string>{kArgument});
  EXPECT_EQ(output_of(shell_quote(executable_of(updated)) + " --version"), "tsy-desktop 0.2.0\n");
  EXPECT_TRUE(eventually([&] { return count_backend_ready() == 2; })) << "the backend of 0.2.0 never came up";
  EXPECT_TRUE(child_with_command(updated, "bin.js"));
  // Confirmed: the watcher keeps the two last versions and leaves no note.
  EXPECT_TRUE(eventually([&] {
    std::vector<std::string> names;
    for (const auto& each : fs::directory_iterator(root_)) names.push_back(each.path().filename());
    std::ranges::sort(names);
    return names == std::vector<std::string>{"0.1.0", "0.2.0", "current"};
  }));

  // 0.3.0 exits at start. The user checks from the menu and clicks Update.
  fs::copy(USER_0_2_0_STAGE, dir() / "stage-0.3.0", fs::copy_options::recursive);
  write_file(dir() / "stage-0.3.0" / "tsy-desktop", "#!/bin/sh\nexit 3\n");
  publish(pack(dir() / "stage-0.3.0", "0.3.0"), "0.3.0", "linux-x86_64");
  check_from_the_menu();
  click_update("0.3.0");

  // Once 0.2.0 has handed over (0.3.0 is installed and current), within 40 s the program is
  // 0.2.0 again, and its log says why.
  ASSERT_TRUE(eventually([&] { return !running(updated); })) << "0.2.0 did not hand over";
  const auto handed_over = std::chrono::steady_clock::now();
  const pid_t restored = await_program(second, updated, 40s);
  ASSERT_GT(restored, 0);
  EXPECT_EQ(arguments_of(restored), std::vector<std::string>{kArgument});
  std::printf("back on 0.2.0 %.1f s after the hand-over\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - handed_over).count());
  const std::string rollback = "0.3.0 exited with status 3 before its window showed; back on 0.2.0, 0.3.0 is skipped";
  EXPECT_TRUE(await_record("update", "rollback", rollback));
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.2.0");
  EXPECT_TRUE(eventually([&] { return count_backend_ready() == 3; }));
  // Saved just after the record.
  EXPECT_TRUE(eventually([&] {
    const json prefs = json::parse(read_file(prefs_), nullptr, false);
    return prefs.is_object() && prefs.contains("skipped_version") && prefs.at("skipped_version") == "0.3.0";
  })) << read_file(prefs_);

  // The next day's check finds 0.3.0 again and does not offer it.
  ::kill(restored, SIGTERM);
  ASSERT_TRUE(eventually([&] { return !running(restored); }));
  json prefs = json::parse(read_file(prefs_));
  prefs["last_check_at"] = 0;
  write_file(prefs_, prefs.dump());
  start_program(launcher_);
  EXPECT_TRUE(await_record("update", "announce", "suppressed: 0.3.0 was skipped"));
  EXPECT_FALSE(x_.find_window(app_pid(), kWindowTitle)) << "the failed version was offered again";
}

class DebianUpdate : public LinuxUpdate {
 protected:
  // A real package of version 0.2.0, published for this build's platform key.
  void publish_package() {
    const fs::path root = dir() / "debroot";
    write_file(root / "DEBIAN" / "control",
               "Package: tsy-desktop\nVersion: 0.2.0\nArchitecture: amd64\n"
               "Maintainer: Tessaly desktop team <desktop@mallowfen.com>\nDescription: test package\n");
    write_file(root / "usr" / "share" / "doc" / "tsy-desktop" / "README", "test\n");
    const fs::path package = dir() / "tsy-desktop_0.2.0_amd64.deb";
    ASSERT_EQ(run(std::string(DPKG_DEB_EXECUTABLE) + " --root-owner-group --build " + shell_quote(root.string()) +
                  " " + shell_quote(package.string()) + " >/dev/null"),
              0);
    publish(package, "0.2.0", "linux-x86_64-deb");
  }

  // `hold`: pkexec waits for this file before it ends.
  void start_with_pkexec(int status, const fs::path& hold = {}) {
    write_file(dir() / "bin" / "pkexec", kStandInPkexec);
    fs::permissions(dir() / "bin" / "pkexec", fs::perms::owner_all);
    start_program(fs::path(DEB_STAGE) / "tsy-desktop",
                  {{"PATH", (dir() / "bin").string() + ":" + std::getenv("PATH")},
                   {"TSY_E2E_PKEXEC_RECORD", pkexec_record_.string()},
                   {"TSY_E2E_PKEXEC_STATUS", std::to_string(status)},
                   {"TSY_E2E_PKEXEC_HOLD", hold.string()}},
                  {kArgument});
  }

  fs::path pkexec_record_ = dir() / "pkexec-record";
};

TEST_F(DebianUpdate, HandsTheVerifiedPackageToThePackageManagerAndRestarts) {
  publish_package();
  start_with_pkexec(0);
  ASSERT_GT(await_backend(), 0);
  click_update("0.2.0");

  ASSERT_TRUE(eventually([&] { return fs::exists(pkexec_record_); })) << "pkexec was not run";
  const auto lines = read_lines(pkexec_record_);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"apt-get", "install", "-y"}));
  const fs::path handed = lines[3];
  EXPECT_EQ(handed.filename(), "Tessaly-0.2.0.deb");
  EXPECT_EQ(handed.parent_path().parent_path(), dir() / "tmp");
  EXPECT_NE(lines[4].find("!   <   a   r   c   h   >  \\n"), std::string::npos) << lines[4];

  // The program restarts (the stand-in installed nothing, so into the same build), with the
  // argument it was started with.
  EXPECT_EQ(app_->wait_exit(), std::make_optional(0));
  const pid_t restarted = await_program(fs::path(DEB_STAGE) / "tsy-desktop", app_->pid(), gui::kPatience);
  ASSERT_GT(restarted, 0);
  EXPECT_EQ(arguments_of(restarted), std::vector<std::string>{kArgument});
  EXPECT_TRUE(eventually([&] { return count_backend_ready() == 2; })) << "the backend did not come back";
  EXPECT_FALSE(fs::exists(handed.parent_path())) << "the hand-off folder outlived the install";
}

TEST_F(DebianUpdate, ShowsAPackageManagerRefusal) {
  publish_package();
  start_with_pkexec(126);
  const pid_t runtime = await_backend();
  ASSERT_GT(runtime, 0);
  click_update("0.2.0");

  const std::string error =
      "installing the package failed: pkexec exited with status 126: Error executing command as another user: "
      "Not authorized";
  await_install_failure(error);
  EXPECT_FALSE(app_->ended());
  EXPECT_TRUE(running(runtime)) << "a refused install must leave the backend running";
}

// Once the package manager runs, the install can no longer be undone: the page says so and
// offers no Cancel, and then shows how it ended.
TEST_F(DebianUpdate, TheHandOffIsNotOfferedForCancelOnceItRuns) {
  publish_package();
  const fs::path hold = dir() / "pkexec-may-end";
  start_with_pkexec(126, hold);
  ASSERT_GT(await_backend(), 0);
  click_update("0.2.0");
  ASSERT_TRUE(eventually([&] { return fs::exists(pkexec_record_); })) << "pkexec was not run";
  await_page("Installing 0.2.0…", {}, {"This can no longer be cancelled."});

  write_file(hold, "");
  const std::string error =
      "installing the package failed: pkexec exited with status 126: Error executing command as another user: "
      "Not authorized";
  await_install_failure(error);
  EXPECT_EQ(count_records("update", "install"), 1u) << "nothing but the failure";
  EXPECT_FALSE(app_->ended());
}

}  // namespace
}  // namespace tsy::e2e
