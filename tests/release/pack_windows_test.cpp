// Windows installs with its installers and has no per-user bundle: tsy-release there neither
// lists nor runs pack, and says so.
#include <gtest/gtest.h>

#include "release_fixture.h"

namespace tsy::testing {
namespace {

TEST(Pack, IsNotAvailableOnThisPlatform) {
  const Outcome help = tsy_release({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.find("\n  pack "), std::string::npos) << help.out;

  TempDir dir;
  write_file(dir / "stage" / "tsy-desktop.exe", "desktop");
  const std::vector<std::vector<std::string>> asked = {
      {"pack", arg(dir / "stage"), "-o", arg(dir / "bundle.tar.gz")},
      {"pack", "--help"},
  };
  for (const auto& args : asked) {
    const Outcome refused = tsy_release(args);
    EXPECT_EQ(refused.status, 2) << args.size();
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "tsy-release: pack is not available on this platform (see tsy-release --help)\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "bundle.tar.gz"));
}

}  // namespace
}  // namespace tsy::testing
