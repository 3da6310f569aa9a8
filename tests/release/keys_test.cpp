// Key pairs: tsy-release keygen against the real minisign tool both ways, with and without a
// password, and the secret-key reader's refusals.
#include "release/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "release_fixture.h"
#include "update/client/signature.h"

namespace tsy::testing {
namespace {

using release::read_secret_key;

TEST(Keygen, KeyWithoutPasswordSignsWithMinisignAndPrintsThePubkeySetting) {
  TempDir dir;
  const Outcome made = tsy_release({"keygen", "-W", "-p", dir / "a.pub", "-s", dir / "a.key"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, base64_of_file(dir / "a.pub") + "\n");
  const std::string pub = read_file(dir / "a.pub");
  EXPECT_TRUE(pub.starts_with("untrusted comment: minisign public key ")) << pub;

  struct stat info {};
  ASSERT_EQ(::stat((dir / "a.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  write_file(dir / "package", "package bytes");
  const Outcome signed_ = minisign({"-S", "-s", dir / "a.key", "-m", dir / "package"});
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  const Outcome checked = minisign({"-V", "-p", dir / "a.pub", "-m", dir / "package"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_TRUE(update::verify_signature("package bytes", made.out.substr(0, made.out.size() - 1),
                                       base64_of_file(dir / "package.minisig")));
}

TEST(Keygen, RefusesToOverwriteWithoutForce) {
  TempDir dir;
  write_file(dir / "a.key", "old");
  const Outcome refused = tsy_release({"keygen", "-W", "-p", dir / "a.pub", "-s", dir / "a.key"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("exists (use -f to overwrite it)"), std::string::npos) << refused.err;
  EXPECT_EQ(read_file(dir / "a.key"), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.pub"));

  const Outcome forced = tsy_release({"keygen", "-W", "-f", "-p", dir / "a.pub", "-s", dir / "a.key"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(read_file(dir / "a.key"), "old");
}

TEST(Keygen, WithoutTerminalOrPasswordVariableFailsClearly) {
  TempDir dir;
  const Outcome refused = tsy_release({"keygen", "-p", dir / "a.pub", "-s", dir / "a.key"},
                                      {{"TSY_RELEASE_PASSWORD", std::nullopt}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "tsy-release keygen: no terminal to ask for the password on: set TSY_RELEASE_PASSWORD\n");
}

// The two password cases derive scrypt keys at minisign's own cost: keep them few.
TEST(KeyPassword, KeygenKeyWithPasswordSignsWithMinisign) {
  TempDir dir;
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
  const Outcome made = minisign({"-G", "-p", dir / "m.pub", "-s", dir / "m.key"}, "s3cret\ns3cret\n");
  ASSERT_EQ(made.status, 0) << made.err;
  write_file(dir / "package", "package bytes");
  const std::vector<std::string> sign = {"sign",  "--key",      dir / "m.key",  "--version",
                                         "1.0.0", "--platform", "linux-x86_64", dir / "package"};

  const Outcome wrong = tsy_release(sign, {{"TSY_RELEASE_PASSWORD", "guess"}});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("wrong password for this secret key"), std::string::npos) << wrong.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "package.minisig"));

  const Outcome right = tsy_release(sign, {{"TSY_RELEASE_PASSWORD", "s3cret"}});
  ASSERT_EQ(right.status, 0) << right.err;
  const Outcome checked = minisign({"-V", "-p", dir / "m.pub", "-m", dir / "package"});
  EXPECT_EQ(checked.status, 0) << checked.err;
}

// A minisign -W key edited byte by byte: every damaged form is refused without a crash.
TEST(SecretKeyReader, RefusesDamagedKeys) {
  TempDir dir;
  const KeyFiles keys = make_keys(dir, "m", true);
  const std::string file = read_file(keys.sec);
  const size_t line = file.find('\n') + 1;
  const std::string record = *base64_decode(file.substr(line, file.find('\n', line) - line));
  auto with_record = [&](std::string bytes) { return file.substr(0, line) + base64_encode(bytes) + "\n"; };
  auto edited = [&](size_t at, char value) {
    std::string bytes = record;
    bytes[at] = value;
    return with_record(bytes);
  };
  auto never_asked = []() -> std::expected<std::string, std::string> {
    ADD_FAILURE() << "password asked for";
    return std::unexpected(std::string("no"));
  };

  ASSERT_TRUE(read_secret_key(file, never_asked));
  struct Case {
    std::string name, text, error;
  };
  std::string costly = record;
  costly.replace(2, 2, "Sc");
  costly[6 + 32 + 7] = 1;  // an opslimit of 2^56
  const std::vector<Case> cases = {
      {"empty", "", "not a minisign secret key"},
      {"public key file", read_file(keys.pub), "not a minisign secret key"},
      {"short record", with_record(record.substr(0, 100)), "not a minisign secret key"},
      {"other algorithm", edited(1, 'X'), "unsupported secret key algorithm"},
      {"other derivation", edited(2, 'Q'), "unsupported secret key derivation"},
      {"damaged secret key", edited(6 + 32 + 16 + 8 + 3, 'x'), "not a minisign secret key"},
      {"costly derivation", with_record(costly),
       "the secret key asks for a costlier key derivation than minisign's"},
  };
  for (const auto& c : cases) {
    const auto read = read_secret_key(c.text, never_asked);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace tsy::testing
