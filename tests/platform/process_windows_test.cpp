// The process spawner where Windows has its own forms: the command line the program splits,
// the system's messages, and an exception code as the exit code.
#include <gtest/gtest.h>

#include "platform/windows_text.h"
#include "platform_forms.h"
#include "spawner_fixture.h"
#include "util/path_text.h"

namespace tsy::platform {
namespace {
namespace fs = std::filesystem;
using testing::write_file;

TEST(Command, NamesTheProgramInTheFolder) {
  EXPECT_EQ(path_text(Command(path_from_text("C:\\Program Files\\Tessaly"), "tsy-runtime").program()),
            "C:\\Program Files\\Tessaly\\tsy-runtime.exe");
}

TEST_F(Spawner, PassesArgumentsAndEnvironment) {
  write_file(script, "record " + path_text(dir / "record") + "\nhang\n");
  auto spawned = Command(testing::stand_in_dir(), "tsy-runtime")
                     .env("TSY_HOME", "C:\\home\\ü ser")
                     .env("tsy_telemetry_disabled", "1")  // names match whatever their case
                     .args({path_argument(script), "--flag", "two words", "", "say \"hi\"", "ends in \\", "Zoë"})
                     .spawn();
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  ASSERT_TRUE(testing::wait_for_file(dir / "record"));
  EXPECT_EQ(testing::read_file(dir / "record"),
            "pid " + std::to_string(spawned->child.pid()) + "\narg " + path_text(script) +
                "\narg --flag\narg two words\narg \narg say \"hi\"\narg ends in \\\narg Zoë\n"
                "env TSY_HOME=C:\\home\\ü ser\nenv TSY_TELEMETRY_DISABLED=1\n");
  EXPECT_TRUE(spawned->child.kill());
  collect(spawned->output);
}

TEST_F(Spawner, FailuresCarryTheSystemMessage) {
  auto missing = Command(dir.path(), "tsy-runtime").spawn();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), testing::kNoSuchProgram);

  auto missing_folder = Command(dir / "nowhere", "tsy-runtime").spawn();
  ASSERT_FALSE(missing_folder.has_value());
  EXPECT_EQ(missing_folder.error(), testing::kNoSuchFolder);

  write_file(dir / "tsy-runtime.exe", "not a program\n");
  auto not_a_program = Command(dir.path(), "tsy-runtime").spawn();
  ASSERT_FALSE(not_a_program.has_value());
  // The system's text names the program where it has a place for it ("%1 is not …").
  EXPECT_EQ(not_a_program.error(), windows_message(ERROR_BAD_EXE_FORMAT, path_text(dir / "tsy-runtime.exe")));
  EXPECT_EQ(not_a_program.error().find("%1"), std::string::npos) << not_a_program.error();
}

// An exception ends the program with its code, a 32-bit value that reads as a negative
// number; Windows has no signals.
TEST_F(Spawner, ACrashEndsWithTheExceptionCode) {
  auto spawned = run("stdout dying\ncrash\n");
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  auto got = collect(spawned->output);
  EXPECT_EQ(got.out, "dying\n");
  ASSERT_EQ(got.exits.size(), 1u);
  EXPECT_EQ(got.exits[0], (Terminated{.code = static_cast<std::int32_t>(0xC0000005), .signal = std::nullopt}));
  EXPECT_EQ(got.exits[0].code, -1073741819);
}

}  // namespace
}  // namespace tsy::platform
