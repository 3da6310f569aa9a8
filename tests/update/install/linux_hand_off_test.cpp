// The Linux hand-offs: a per-user bundle switched to and handed over to the watcher of its
// first start, a Debian package handed to the package manager; and running the package
// manager as a real program.
#include <gtest/gtest.h>

#include <algorithm>

#include "bundle/user_bundle.h"
#include "fixture.h"
#include "platform/launcher.h"
#include "tar_writer.h"
#include "update/install/make_installer.h"

namespace tsy::update {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Runs the real installers against a bundle root and a temporary folder inside scratch_. Only the
// steps that would reach outside are replaced by recorders: stopping the backend, handing over,
// running the package manager and restarting.
class LinuxHandOff : public ::testing::Test {
 protected:
  LinuxHandOff() : tmpdir_("TMPDIR", (scratch_ / "tmp").string()) {
    fs::create_directories(scratch_ / "tmp");
    install_.product_name = "Tessaly";
    version_ = Version::parse("0.2.0").value();
    install_.max_package_size = 1 << 20;
    install_.program_args = {"--some", "argument"};
    // The watcher has to exist as a file, since the hand-off fails with "No such file or
    // directory" without it. It is only named in the recorded arguments, not run.
    testing::write_file(watcher_, "#!/bin/sh\n");
    fs::permissions(watcher_, fs::perms::owner_all);
    user_bundle_ = {.root = root_,
                    .watcher = watcher_,
                    .stop_backend = [this] { calls_.push_back("stop_backend"); },
                    .hand_over = [this](const std::vector<std::string>& argv) {
                      // Returns to the caller after recording, so a test can go on and look at
                      // what the hand-off left on disk.
                      calls_.push_back("hand_over");
                      argv_ = argv;
                    }};
    debian_package_ = {.run_command = [this](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
                         calls_.push_back("run_command");
                         argv_ = argv;
                         // The package is read while the command runs, because its temporary
                         // folder is gone once the hand-off returns. The last argument is the path
                         // of the package.
                         handed_package_ = testing::read_file(argv.back());
                         return command_result_;
                       },
                       .stop_backend = [this] { calls_.push_back("stop_backend"); },
                       .restart = [this] { calls_.push_back("restart"); }};
  }

  // The installer of `bundle_type_` with recording parts, as main and the module choose it.
  std::unique_ptr<PackageInstaller> installer() const {
    // The type of the parts selects the installer. Any bundle type other than "linux-user", the
    // empty default included, gets the Debian one.
    if (bundle_type_ == "linux-user") return make_installer(user_bundle_, install_);
    return make_installer(debian_package_, install_);
  }

  std::expected<void, std::string> hand_off_bytes(std::string_view package,
                                                  const StepCallback& enter = testing::kEveryStep,
                                                  std::stop_token stop = {}) {
    // Builds a new installer for each call, so changes a test makes to the settings or the watcher
    // beforehand take effect.
    return testing::hand_off_bytes(package, version_, install_.product_name, *installer(), enter, stop);
  }

  // A bundle archive whose program prints `version`.
  std::string bundle_of(const std::string& version) {
    const fs::path file = scratch_ / (version + ".tar.gz");
    testing::write_tar_gz(file, testing::bundle_entries("echo " + version));
    return testing::read_file(file);
  }

  // Sets up an installed copy in two steps: the version is unpacked under root_, then "current" is
  // pointed at it. A version has to be there before it can be made the current one.
  void install_current(const std::string& version) {
    testing::write_file(scratch_ / "current.tar.gz", bundle_of(version));
    ASSERT_TRUE(bundle::unpack_version(root_, scratch_ / "current.tar.gz", version, 1 << 20));
    ASSERT_TRUE(bundle::point_current_at(root_, version));
  }

  bool temporary_folder_empty() const { return fs::is_empty(scratch_ / "tmp"); }

  // Must come before tmpdir_, root_ and watcher_, whose initial values are built from its path.
  TempDir scratch_;
  ScopedEnv tmpdir_;
  fs::path root_ = scratch_ / "data" / "app";
  fs::path watcher_ = scratch_ / "stage" / "tsy-update-watcher";
  InstallSettings install_;
  Version version_;
  std::string bundle_type_;
  UserBundleParts user_bundle_;
  DebianPackageParts debian_package_;
  std::vector<std::string> calls_;
  std::vector<std::string> argv_;
  std::string handed_package_;
  // The answer run_command gives. By default it holds success; a test stores an error here to make
  // the package manager fail.
  std::expected<void, std::string> command_result_;
};

TEST_F(LinuxHandOff, APerUserBundleIsSwitchedToAndHandedToTheWatcher) {
  bundle_type_ = "linux-user";
  install_current("0.1.0");
  ASSERT_TRUE(hand_off_bytes(bundle_of("0.2.0")));

  EXPECT_EQ(calls_, (std::vector<std::string>{"stop_backend", "hand_over"}));
  // The watcher gets the bundle root, the version switched from and the version switched to. "--"
  // separates these from the program's own arguments.
  EXPECT_EQ(argv_, (std::vector<std::string>{watcher_.string(), root_.string(), "0.1.0", "0.2.0", "--", "--some",
                                             "argument"}));
  EXPECT_EQ(bundle::current_version(root_), "0.2.0");
  EXPECT_TRUE(fs::is_regular_file(root_ / "0.1.0" / "tsy-desktop")) << "the running version stays";
  EXPECT_TRUE(fs::is_regular_file(root_ / "0.2.0" / "tsy-desktop"));
  EXPECT_TRUE(temporary_folder_empty()) << "the hand-over ends the process: nothing may wait for a destructor";
}

// A step refused (a cancel accepted, or a stop asked for) before the hand-off leaves the
// installation as it was: nothing handed over, nothing unpacked left, the folder gone.
TEST_F(LinuxHandOff, AStepRefusedBeforeTheHandOffInstallsNothing) {
  const struct {
    const char* bundle_type;
    InstallStep refused;
    // A Debian package has no Unpacking step of its own, so its first question is already
    // Installing.
    std::vector<InstallStep> asked;  // the steps announced, the refused one last
  } cases[] = {
      {"linux-user", InstallStep::Unpacking, {InstallStep::Unpacking}},
      {"linux-user", InstallStep::Installing, {InstallStep::Unpacking, InstallStep::Installing}},
      {"deb", InstallStep::Installing, {InstallStep::Installing}},
  };
  // One installation serves all the cases, since each must leave it as it was.
  install_current("0.1.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bundle_type) + " refused at step " + std::to_string(static_cast<int>(c.refused)));
    bundle_type_ = c.bundle_type;
    calls_.clear();
    std::vector<InstallStep> asked;
    // The ar archive header followed by "debian-binary" is enough to be taken for a Debian
    // package.
    const auto package = bundle_type_ == "deb" ? std::string("!<arch>\ndebian-binary") : bundle_of("0.2.0");
    auto handed = hand_off_bytes(package, [&](InstallStep step) {
      asked.push_back(step);
      // Returning false refuses the step; the steps before it are accepted, so the case reaches
      // exactly the point it names.
      return step != c.refused;
    });
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error(), "the download was cancelled");
    EXPECT_EQ(asked, c.asked);
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(bundle::current_version(root_), "0.1.0");
    EXPECT_FALSE(fs::exists(root_ / "0.2.0"));
    EXPECT_TRUE(temporary_folder_empty());
  }
}

// The cancel arrives once unpacking has begun: the unpacking ends at once, not when the
// archive does, and nothing of the new version stays.
TEST_F(LinuxHandOff, AStopWhileUnpackingABundleEndsItThere) {
  bundle_type_ = "linux-user";
  // The eight data entries come to 32 MiB, past the fixture's 1 MiB limit. With 1 GiB allowed, the
  // stop and not the size ends the unpacking.
  install_.max_package_size = 1 << 30;
  install_current("0.1.0");
  auto entries = testing::bundle_entries("echo 0.2.0");
  for (int i = 0; i < 8; ++i) entries.push_back({.name = "data/" + std::to_string(i), .data = std::string(4 << 20, '\0')});
  testing::write_tar_gz(scratch_ / "big.tar.gz", entries);

  std::stop_source stop;
  std::vector<InstallStep> asked;
  auto handed = hand_off_bytes(
      testing::read_file(scratch_ / "big.tar.gz"),
      [&](InstallStep step) {
        asked.push_back(step);
        // The step is still accepted by the return below, which leaves the stop token as the only
        // reason to end.
        if (step == InstallStep::Unpacking) stop.request_stop();
        return true;
      },
      stop.get_token());
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error(), "the download was cancelled");
  EXPECT_EQ(asked, std::vector<InstallStep>{InstallStep::Unpacking}) << "the unpacking ran to its end";
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(bundle::current_version(root_), "0.1.0");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root_)) left.push_back(entry.path().filename().string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"0.1.0", "current"})) << "no unpacked part stays";
  EXPECT_TRUE(temporary_folder_empty());
}

TEST_F(LinuxHandOff, APerUserBundleThatCannotBeInstalledLeavesTheCurrentVersion) {
  bundle_type_ = "linux-user";
  // A well-formed archive that lacks tsy-desktop, so the refusal concerns the contents and not the
  // format.
  const std::string no_program = [&] {
    testing::write_tar_gz(scratch_ / "bad.tar.gz", {{.name = "README", .data = "hello"}});
    return testing::read_file(scratch_ / "bad.tar.gz");
  }();
  struct Case {
    const char* what;
    std::string package;
    bool installed;
    bool watcher;
    std::string error;
  };
  const Case cases[] = {
      {"not installed for the user", bundle_of("0.2.0"), false, true,
       "this copy is not installed for the user (" + (root_ / "current").string() + ": "},
      {"a ZIP", "PK\x03\x04zip", true, true, "the package is not a per-user bundle (.tar.gz)"},
      {"no watcher", bundle_of("0.2.0"), true, false, watcher_.string() + ": No such file or directory"},
      {"no program", no_program, true, true, "the bundle holds no program named tsy-desktop"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty root, so the outcome of one cannot hide that of the next.
    fs::remove_all(root_);
    if (c.installed) install_current("0.1.0");
    if (!c.watcher) fs::rename(watcher_, watcher_.string() + ".gone");
    calls_.clear();
    auto handed = hand_off_bytes(c.package);
    // The watcher is put back before the first assertion: ASSERT_FALSE leaves the test at once
    // when it fails.
    if (!c.watcher) fs::rename(watcher_.string() + ".gone", watcher_);
    ASSERT_FALSE(handed) << c.what;
    // Only the beginning is compared, because the first case's message goes on with the system's
    // reason after the path.
    EXPECT_TRUE(handed.error().starts_with(c.error)) << c.what << ": " << handed.error();
    EXPECT_TRUE(calls_.empty()) << c.what;
    // The case without an installation has no current version to ask for.
    if (c.installed) {
      EXPECT_EQ(bundle::current_version(root_), "0.1.0") << c.what;
    }
    EXPECT_FALSE(fs::exists(root_ / "0.2.0")) << c.what;
  }
}

TEST_F(LinuxHandOff, ADebianPackageGoesToThePackageManagerThenTheProgramRestarts) {
  bundle_type_ = "deb";
  const std::string package = "!<arch>\ndebian-binary   package bytes";
  ASSERT_TRUE(hand_off_bytes(package));
  // The package manager runs first, and the backend is stopped only after it has succeeded, so a
  // failed installation does not disturb the running program.
  EXPECT_EQ(calls_, (std::vector<std::string>{"run_command", "stop_backend", "restart"}));
  ASSERT_EQ(argv_.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(argv_.begin(), argv_.begin() + 4),
            (std::vector<std::string>{"pkexec", "apt-get", "install", "-y"}));
  EXPECT_EQ(fs::path(argv_[4]).filename(), "Tessaly-0.2.0.deb") << "apt-get takes only a .deb name as a file";
  EXPECT_TRUE(fs::path(argv_[4]).is_absolute());
  EXPECT_EQ(handed_package_, package) << "the verified bytes are the installed bytes";
  EXPECT_TRUE(temporary_folder_empty());
}

TEST_F(LinuxHandOff, APackageManagerFailureIsAnInstallFailure) {
  bundle_type_ = "deb";
  // The error text is passed on whole behind "installing the package failed: ", so the user sees
  // the package manager's own reason.
  command_result_ = std::unexpected(std::string("pkexec exited with status 126: Not authorized"));
  auto handed = hand_off_bytes("!<arch>\ndebian-binary");
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error(), "installing the package failed: pkexec exited with status 126: Not authorized");
  EXPECT_EQ(calls_, std::vector<std::string>{"run_command"}) << "the program and its backend go on";
  EXPECT_TRUE(temporary_folder_empty());

  calls_.clear();
  // Gzip bytes are turned down by their beginning, before the package manager is asked;
  // command_result_ still holds the earlier error, which does not appear.
  handed = hand_off_bytes("\x1f\x8b gzip");
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error(), "the package is not a Debian package");
  EXPECT_TRUE(calls_.empty());
}

// A failure names the program by argv[0] and adds the last line it wrote, if there is one. That
// line may come from either stream: "Not authorized" is written to standard error and "done" to
// standard output. An end by signal, a run past the bound and a failed start each have their own
// wording; signal 15 is SIGTERM, which the shell sends to itself.
TEST(RunToCompletion, ReportsHowTheProgramEnded) {
  using namespace std::chrono_literals;
  struct Case {
    std::vector<std::string> argv;
    // How long the program may run. The sleep of 30 s gets 1 s, so the test does not wait for its
    // natural end; the other cases get ample time.
    std::chrono::milliseconds bound;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{"sh", "-c", "echo working; exit 0"}, 10s, std::nullopt},
      {{"sh", "-c", "echo first; echo 'Error executing command as another user: Not authorized' >&2; exit 126"},
       10s,
       "sh exited with status 126: Error executing command as another user: Not authorized"},
      {{"sh", "-c", "exit 3"}, 10s, "sh exited with status 3"},
      {{"sh", "-c", "kill -TERM $$"}, 10s, "sh was ended by signal 15"},
      {{"sleep", "30"}, 1s, "sleep did not finish within 1 s"},
      {{"no-such-program-here"}, 10s, "no-such-program-here could not be started: No such file or directory (os error 2)"},
      // Much output never blocks the program.
      {{"sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' x; echo; echo done; exit 1"}, 10s, "sh exited with status 1: done"},
  };
  for (const auto& c : cases) {
    // The million bytes in the last case exceed what a pipe holds by default on Linux, so the
    // output has to be read while the program runs; otherwise it would block in writing until the
    // bound was reached.
    const auto ran = platform::run_to_completion(c.argv, c.bound);
    if (c.error) {
      ASSERT_FALSE(ran) << c.argv.back();
      EXPECT_EQ(ran.error(), *c.error);
    } else {
      EXPECT_TRUE(ran) << ran.error();
    }
  }
}

}  // namespace
}  // namespace tsy::update
