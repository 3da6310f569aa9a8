// tsy-release's commands: the help lists the commands every platform has, each answers its
// own --help, and anything else is a usage error.
#include <gtest/gtest.h>

#include "release_fixture.h"

namespace tsy::testing {
namespace {

// Only the commands that every platform has are checked here. A further command in the list does
// not fail the test.
TEST(Commands, EachListedCommandAnswersItsHelp) {
  const Outcome help = tsy_release({"--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("Usage: tsy-release COMMAND [ARGUMENTS]\n")) << help.out;
  for (const std::string command : {"keygen", "sign", "manifest", "verify"}) {
    // Names sit in a column ten wide after a two-space indent, so "sign" must be followed by six
    // spaces and "manifest" by two. A name longer than ten characters would wrap the unsigned
    // subtraction and make the string constructor throw.
    EXPECT_NE(help.out.find("\n  " + command + std::string(10 - command.size(), ' ')), std::string::npos)
        << command << " is not listed:\n"
        << help.out;
    const Outcome own = tsy_release({command, "--help"});
    EXPECT_EQ(own.status, 0) << command;
    EXPECT_TRUE(own.out.starts_with("Usage: tsy-release " + command + " ")) << own.out;
    EXPECT_EQ(own.err, "");
  }
}

TEST(Commands, AnythingElseIsAUsageError) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The errors are compared whole. "Sign" shows that command names are case-sensitive, and the
  // last case that a known command reports its own options and points to its own help.
  const std::vector<Case> cases = {
      {{}, "tsy-release: missing command (see tsy-release --help)\n"},
      {{"frob"}, "tsy-release: unknown command frob (see tsy-release --help)\n"},
      {{"Sign"}, "tsy-release: unknown command Sign (see tsy-release --help)\n"},
      {{"sign", "--frob"}, "tsy-release sign: unknown option --frob (see tsy-release sign --help)\n"},
  };
  for (const auto& c : cases) {
    const Outcome refused = tsy_release(c.args);
    EXPECT_EQ(refused.status, 2) << c.error;
    EXPECT_EQ(refused.err, c.error);
  }
}

}  // namespace
}  // namespace tsy::testing
