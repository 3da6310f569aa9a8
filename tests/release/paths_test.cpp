// File names that the Windows ANSI code page cannot hold, in a folder deeper than Windows' old
// limit of 260 characters, through every command: the arguments, reads, atomic writes, the
// signed file name and the messages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "expected.h"
#include "release_fixture.h"

namespace tsy::testing {
namespace {

namespace fs = std::filesystem;

TEST(Paths, AReleaseUnderNonAsciiAndLongNames) {
  TempDir dir;
  fs::path root = dir.path() / path_from_text("Zoë ✓ 发布");
  std::vector<fs::path> folders = {root};
  while (root.native().size() <= 300) {
    root /= path_from_text("Ordner ✓ " + std::to_string(folders.size()) + " " + std::string(30, 'x'));
    folders.push_back(root);
  }
  ASSERT_TRUE(fs::create_directories(root));
  const KeyFiles keys{root / path_from_text("clé ✓.pub"), root / path_from_text("clé ✓.key")};
  const fs::path package = root / path_from_text("päckage ✓ 1.2.0.exe");
  const fs::path feed = root / path_from_text("feed ✓.json");
  const fs::path signature = root / path_from_text("päckage ✓ 1.2.0.exe.minisig");
  write_file(package, "the installer");

  const Outcome made = tsy_release({"keygen", "-W", "-p", arg(keys.pub), "-s", arg(keys.sec)});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, base64_of_file(keys.pub) + "\n");

  const Outcome signed_ = tsy_release(
      {"sign", "--key", arg(keys.sec), "--version", "1.2.0", "--platform", "windows-x86_64-nsis", arg(package)});
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  EXPECT_EQ(signed_.err, "Signed " + arg(package) + " for 1.2.0 windows-x86_64-nsis: " + arg(signature) + "\n");
  EXPECT_NE(read_file(signature).find("\tfile:päckage ✓ 1.2.0.exe\tversion:1.2.0\t"), std::string::npos)
      << read_file(signature);

  const Outcome listed = tsy_release({"manifest", "--out", arg(feed), "--version", "1.2.0", "--platform",
                                      "windows-x86_64-nsis", "--url",
                                      "https://dl.example.com/1.2.0/p%C3%A4ckage%20%E2%9C%93%201.2.0.exe",
                                      "--signature", arg(signature)});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(nlohmann::json::parse(read_file(feed))["platforms"]["windows-x86_64-nsis"]["signature"],
            base64_of_file(signature));

  const Outcome checked = tsy_release({"verify", "--pubkey", arg(keys.pub), arg(feed), arg(root)});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, "windows-x86_64-nsis: ok" + testing::unsigned_package_state() + "\n");

  const fs::path missing = root / path_from_text("nïcht ✓.key");
  const Outcome refused = tsy_release(
      {"sign", "--key", arg(missing), "--version", "1.2.0", "--platform", "windows-x86_64-nsis", arg(package)});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "tsy-release sign: " + arg(missing) + ": " + missing_file_text() + "\n");

  // The folder's own clean-up walks the tree, which the C runtime's listing of folders cannot
  // do past 260 characters on Windows: what was made goes here, deepest first.
  for (const auto& file : {keys.pub, keys.sec, package, feed, signature}) fs::remove(file);
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) EXPECT_TRUE(fs::remove(*folder));
}

}  // namespace
}  // namespace tsy::testing
