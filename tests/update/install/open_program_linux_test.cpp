// The Linux stand-in for the shell's "open": a real program started detached with split
// parameters, and the whole hand-off starting the written installer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fixture.h"
#include "platform/launcher.h"
#include "update/install/make_installer.h"

namespace tsy::update {
namespace {

using testing::hand_off_bytes;
using testing::ScopedEnv;
using testing::TempDir;

// The real "open": a script that records its arguments and its session.
TEST(OpenProgram, StartsTheProgramDetachedWithSplitParameters) {
  TempDir dir;
  const auto out = dir.path() / "out.txt";
  const auto script = dir.path() / "installer.sh";
  testing::write_file(script, "#!/bin/sh\n"
                              "{ printf '%s\\n' \"$@\"; set -- $(cat /proc/$$/stat); echo \"sid=$6\"; } > " +
                                  testing::shell_quote(out.string() + ".tmp") + "\nmv " +
                                  testing::shell_quote(out.string() + ".tmp") + " " +
                                  testing::shell_quote(out.string()) + "\n");
  ::chmod(script.c_str(), 0600);  // open makes it executable for its owner

  platform::open_program(script.string(), "/P /R /UPDATE /ARGS --name=a  b");

  for (int i = 0; i < 600 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(std::filesystem::exists(out)) << "the program did not run";
  const std::string recorded = testing::read_file(out);
  const std::string sid_prefix = "/P\n/R\n/UPDATE\n/ARGS\n--name=a\nb\nsid=";
  ASSERT_TRUE(recorded.starts_with(sid_prefix)) << recorded;
  EXPECT_NE(std::stol(recorded.substr(sid_prefix.size())), static_cast<long>(::getsid(0))) << "not in its own session";
  struct stat info {};
  ASSERT_EQ(::stat(script.c_str(), &info), 0);
  EXPECT_TRUE(info.st_mode & S_IXUSR);
}

// The whole hand-off with the real "open": an "MZ" package that the shell can run.
TEST(HandOffEndToEnd, StartsTheWrittenInstaller) {
  TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path().string());
  const auto out = dir.path() / "ran.txt";
  const std::string package = "MZ=1\nprintf '%s\\n' \"$@\" > " + testing::shell_quote(out.string() + ".tmp") + " && mv " +
                              testing::shell_quote(out.string() + ".tmp") + " " + testing::shell_quote(out.string()) +
                              "\n";
  const InstallSettings install{.product_name = "Tessaly", .program_args = {"--flag"}, .max_package_size = 1 << 20};
  int exit_status = -1;
  const SetupProgramParts hooks{.stop_backend = [] {},
                           .cleanup_before_exit = [] {},
                           .open = platform::open_program,
                           .exit_process = [&](int status) { exit_status = status; }};
  ASSERT_TRUE(hand_off_bytes(package, Version::parse("2.0.0").value(), install, hooks));
  EXPECT_EQ(exit_status, 0);
  for (int i = 0; i < 600 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(std::filesystem::exists(out)) << "the installer did not run";
  EXPECT_EQ(testing::read_file(out), "/P\n/R\n/UPDATE\n/ARGS\n--flag\n");
}

}  // namespace
}  // namespace tsy::update
