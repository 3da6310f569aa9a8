// tsy-release against the real minisign tool run beside it, both ways: keys made by either
// sign with the other, and signatures made by the tool verify with minisign. Linux only:
// Windows has no minisign, and its build runs the same checks from the build machine
// (the minisign-interop script).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "release_fixture.h"
#include "update/client/signature.h"

namespace tsy::testing {
namespace {

// The input goes to minisign's standard input, which is how the password tests answer its prompts.
Outcome minisign(std::vector<std::string> args, const std::string& input = {}) {
  args.insert(args.begin(), MINISIGN_EXECUTABLE);
  return run_program(args, input);
}

TEST(Keygen, KeyWithoutPasswordSignsWithMinisignAndPrintsThePubkeySetting) {
  TempDir dir;
  const Outcome made = tsy_release({"keygen", "-W", "-p", dir / "a.pub", "-s", dir / "a.key"});
  ASSERT_EQ(made.status, 0) << made.err;
  // The printed setting is the whole public key file in base64 on one line, not just the key line
  // inside it.
  EXPECT_EQ(made.out, base64_of_file(dir / "a.pub") + "\n");
  const std::string pub = read_file(dir / "a.pub");
  EXPECT_TRUE(pub.starts_with("untrusted comment: minisign public key ")) << pub;

  struct stat info {};
  ASSERT_EQ(::stat((dir / "a.key").c_str(), &info), 0);
  // The mask drops the file type bits. The secret key has no password here, so its permissions are
  // all that keeps other users from it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  write_file(dir / "package", "package bytes");
  const Outcome signed_ = minisign({"-S", "-s", dir / "a.key", "-m", dir / "package"});
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  const Outcome checked = minisign({"-V", "-p", dir / "a.pub", "-m", dir / "package"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  // The newline is cut from keygen's output so that the printed text itself serves as the key,
  // just as a user would paste it.
  EXPECT_TRUE(update::verify_signature("package bytes", made.out.substr(0, made.out.size() - 1),
                                       base64_of_file(dir / "package.minisig")));
}


// The two password cases derive scrypt keys at minisign's own cost: keep them few.
TEST(KeyPassword, KeygenKeyWithPasswordSignsWithMinisign) {
  TempDir dir;
  // keygen takes the password from the variable, while minisign below reads the same one as a line
  // of input.
  const Outcome made = tsy_release({"keygen", "-p", dir / "a.pub", "-s", dir / "a.key"},
                                   {{"TSY_RELEASE_PASSWORD", "correct horse"}});
  ASSERT_EQ(made.status, 0) << made.err;
  write_file(dir / "package", "package bytes");
  const Outcome signed_ = minisign({"-S", "-s", dir / "a.key", "-m", dir / "package"}, "correct horse\n");
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  const Outcome checked = minisign({"-V", "-p", dir / "a.pub", "-m", dir / "package"});
  EXPECT_EQ(checked.status, 0) << checked.err;
}

TEST(KeyPassword, MinisignKeyWithPasswordSignsWithTsyRelease) {
  TempDir dir;
  // The password is given twice because minisign asks for it again to confirm it.
  const Outcome made = minisign({"-G", "-p", dir / "m.pub", "-s", dir / "m.key"}, "s3cret\ns3cret\n");
  ASSERT_EQ(made.status, 0) << made.err;
  write_file(dir / "package", "package bytes");
  // The same command is used for both attempts, so the password is the only difference between
  // them.
  const std::vector<std::string> sign = {"sign",  "--key",      dir / "m.key",  "--version",
                                         "1.0.0", "--platform", "linux-x86_64", dir / "package"};

  const Outcome wrong = tsy_release(sign, {{"TSY_RELEASE_PASSWORD", "guess"}});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("wrong password for this secret key"), std::string::npos) << wrong.err;
  // A wrong password must stop the command before it writes a signature file.
  EXPECT_FALSE(std::filesystem::exists(dir / "package.minisig"));

  const Outcome right = tsy_release(sign, {{"TSY_RELEASE_PASSWORD", "s3cret"}});
  ASSERT_EQ(right.status, 0) << right.err;
  const Outcome checked = minisign({"-V", "-p", dir / "m.pub", "-m", dir / "package"});
  EXPECT_EQ(checked.status, 0) << checked.err;
}


TEST(Sign, MinisignKeySignsAPrehashedBoundSignature) {
  TempDir dir;
  const KeyFiles keys = make_keys(dir, "m", true);
  write_file(dir / "tsy desktop.tar.gz", "the package");
  // The leading "vv" must be stripped, while the pre-release and build parts "-rc.1+7" stay. The
  // space in the file name shows that the name goes into the trusted comment as it is.
  const Outcome signed_ = tsy_release({"sign", "--key", keys.sec, "--version", "vv1.2.0-rc.1+7", "--platform",
                                       "linux-x86_64", dir / "tsy desktop.tar.gz"});
  ASSERT_EQ(signed_.status, 0) << signed_.err;

  const std::string signature = read_file(dir / "tsy desktop.tar.gz.minisig");
  std::vector<std::string> lines;
  std::istringstream stream(signature);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << signature;
  EXPECT_TRUE(signature.ends_with('\n'));
  EXPECT_TRUE(lines[0].starts_with("untrusted comment: ")) << lines[0];
  // "ED" marks a signature over the file's BLAKE2b hash, while "Ed" would be one over the file
  // itself. value_or turns a failed decode into an empty string, which fails the comparison.
  EXPECT_EQ(base64_decode(lines[1]).value_or("").substr(0, 2), "ED");
  const std::string prefix = "trusted comment: timestamp:";
  const std::string suffix = "\tfile:tsy desktop.tar.gz\tversion:1.2.0-rc.1+7\tplatform:linux-x86_64";
  ASSERT_TRUE(lines[2].starts_with(prefix) && lines[2].ends_with(suffix)) << lines[2];
  // Cuts out what lies between the 27 characters of the prefix and the suffix. The ASSERT above
  // guarantees that both are there, so the length cannot wrap.
  const std::string seconds = lines[2].substr(prefix.size(), lines[2].size() - prefix.size() - suffix.size());
  // Needed because the digit search below also succeeds on an empty string.
  EXPECT_FALSE(seconds.empty());
  EXPECT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << seconds;
  // The last line is the Ed25519 signature that covers the trusted comment, 64 bytes long. It is
  // what binds the file name, version and platform.
  EXPECT_EQ(base64_decode(lines[3]).value_or("").size(), 64u);

  const Outcome checked = minisign({"-V", "-p", keys.pub, "-m", dir / "tsy desktop.tar.gz"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_TRUE(update::verify_signature("the package", base64_of_file(keys.pub), base64_encode(signature)));
  // The last letter differs by one, so this fails unless the content is really checked.
  EXPECT_FALSE(update::verify_signature("the packagf", base64_of_file(keys.pub), base64_encode(signature)));
}

}  // namespace
}  // namespace tsy::testing
