// Key pairs: tsy-release keygen's refusals and the secret-key reader's.
#include "release/keys.h"

#include <gtest/gtest.h>

#include "release_fixture.h"
#include "update/client/signature.h"

namespace tsy::testing {
namespace {

using release::read_secret_key;

// The public key does not exist beforehand, so its absence after the refusal shows that keygen
// checks both paths before it writes either.
TEST(Keygen, RefusesToOverwriteWithoutForce) {
  TempDir dir;
  write_file(dir / "a.key", "old");
  const Outcome refused = tsy_release({"keygen", "-W", "-p", arg(dir / "a.pub"), "-s", arg(dir / "a.key")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("exists (use -f to overwrite it)"), std::string::npos) << refused.err;
  EXPECT_EQ(read_file(dir / "a.key"), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.pub"));

  // Only -f is added, so success here shows that the existing file was the sole reason for the
  // first refusal.
  const Outcome forced = tsy_release({"keygen", "-W", "-f", "-p", arg(dir / "a.pub"), "-s", arg(dir / "a.key")});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(read_file(dir / "a.key"), "old");
}

TEST(Keygen, WithoutTerminalOrPasswordVariableFailsClearly) {
  TempDir dir;
  // The nullopt removes the variable from the child's environment, so a password set where the
  // tests run cannot change the result.
  const Outcome refused = tsy_release({"keygen", "-p", arg(dir / "a.pub"), "-s", arg(dir / "a.key")},
                                      {{"TSY_RELEASE_PASSWORD", std::nullopt}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "tsy-release keygen: no terminal to ask for the password on: set TSY_RELEASE_PASSWORD\n");
}

// A minisign -W key edited byte by byte: every damaged form is refused without a crash.
TEST(SecretKeyReader, RefusesDamagedKeys) {
  TempDir dir;
  const KeyFiles keys = make_keys(dir, "m", true);
  const std::string file = read_file(keys.sec);
  // The key file is a comment line followed by one base64 line. Only the second is decoded, to be
  // edited as raw bytes.
  const size_t line = file.find('\n') + 1;
  const std::string record = *base64_decode(file.substr(line, file.find('\n', line) - line));
  auto with_record = [&](std::string bytes) { return file.substr(0, line) + base64_encode(bytes) + "\n"; };
  auto edited = [&](size_t at, char value) {
    std::string bytes = record;
    bytes[at] = value;
    return with_record(bytes);
  };
  // These keys have no password, so a call to this callback is itself a failure, even if the
  // reader then returns the expected error.
  auto never_asked = []() -> std::expected<std::string, std::string> {
    ADD_FAILURE() << "password asked for";
    return std::unexpected(std::string("no"));
  };

  // The unedited key must read first, otherwise the refusals below could come from something other
  // than the edits.
  ASSERT_TRUE(read_secret_key(file, never_asked));
  struct Case {
    std::string name, text, error;
  };
  // "Sc" at offset 2 names scrypt as the derivation. Its salt takes 32 bytes from offset 6, then
  // come the little-endian 8-byte opslimit and memlimit, so offset 45 is the opslimit's top byte
  // and a 1 there adds 2^56.
  std::string costly = record;
  costly.replace(2, 2, "Sc");
  costly[6 + 32 + 7] = 1;  // an opslimit of 2^56
  // The damaged key case edits offset 65: 6 bytes of algorithm names, 32 of salt, 16 of limits, 8
  // of key number, then the fourth byte of the secret key. The names stay valid, so only the
  // record's checksum can reveal the change.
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
    // The costly key must be refused from its limits alone, before a password is asked for and
    // before scrypt runs with them.
    const auto read = read_secret_key(c.text, never_asked);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace tsy::testing
