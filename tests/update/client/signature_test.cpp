// The minisign check against keys and signatures made by the minisign tool (when the tests
// were built: make_signatures.sh).
#include <gtest/gtest.h>
#include <sodium.h>

#include "fixture.h"
#include "update/client/signature.h"
#include "util/base64.h"

namespace tsy::update {
namespace {

// What the refusal of an unbound signature tells the publisher to do.
const std::string kHowToSign =
    " (sign the package with `tsy-release sign`, which names its version and platform, or build the program with "
    "TSY_REQUIRE_BOUND_SIGNATURES=OFF to accept plain minisign signatures)";

// These texts are compared word for word with what verify_signature returns, so a changed wording
// there has to be changed here too. kInvalidEncoding stands for data of the wrong shape: a missing
// line, a line of the wrong length, a wrong comment prefix. The other three need data that could
// be read.
constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUnsupported = "This signature algorithm is not supported by this implementation";
constexpr std::string_view kOtherKey = "The signature was created with a different key than the one provided";
constexpr std::string_view kFailed = "The signature verification failed";

// verify_signature takes the key and the signature each as the base64 of a whole minisign file,
// and the second and fourth lines inside that file are base64 again. The helpers keep the two
// layers apart: lines_of and text_of work on the file, edit_line on the bytes within one line.
// Googletest builds a new fixture for each test, so an edit made in one test does not reach
// another.
class SignatureCheck : public ::testing::Test {
 protected:
  // A signature file of package_ the tool made, by its name.
  static std::string signature_file(std::string_view name) { return testing::tool_made(name); }
  static std::string signature(std::string_view name) { return base64_encode(testing::tool_made(name)); }

  // The four lines of a signature file made by the tool.
  static std::vector<std::string> lines_of(const std::string& file) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Only text ended by a newline becomes a line: "a\nb" gives just "a", and an empty file gives
    // no lines at all. The step expression runs before the next search, so start moves past the
    // newline just found.
    for (size_t end; (end = file.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(file.substr(start, end - start));
    }
    return lines;
  }
  // The separator also follows the last line, so text_of(lines_of(file)) is the base64 of the same
  // file when it ends in a newline. The result is already encoded and goes straight to
  // verify_signature.
  static std::string text_of(const std::vector<std::string>& lines, const std::string& separator = "\n") {
    std::string file;
    for (const auto& line : lines) file += line + separator;
    return base64_encode(file);
  }
  // Line `index` decoded, edited by `edit`, encoded again.
  template <typename Edit>
  static void edit_line(std::vector<std::string>& lines, size_t index, Edit edit) {
    // Editing the decoded bytes keeps the line valid base64, so a refusal comes from the changed
    // bytes and not from the encoding. The line must decode: value() throws otherwise.
    std::string bytes = base64_decode(lines[index]).value();
    edit(bytes);
    lines[index] = base64_encode(bytes);
  }

  const std::string package_ = testing::tool_made("package");
  const std::string pubkey_ = base64_encode(testing::tool_made("key.pub"));
};

TEST_F(SignatureCheck, AcceptsPrehashedAndLegacySignaturesOfTheTool) {
  // The later tests edit fixed positions in this text, so the generated file is checked against it
  // first.
  ASSERT_EQ(package_, "MZ the package bytes \x01\x02\x03");
  const std::string prehashed = signature_file("package.minisig");
  const std::string legacy = signature_file("package.legacy.minisig");
  // The first two bytes name the algorithm: "ED" signs a hash of the package, "Ed" the package
  // itself. Without these checks two files of the same kind would pass and leave one of the two
  // paths untried.
  ASSERT_EQ(base64_decode(lines_of(prehashed)[1]).value().substr(0, 2), "ED");
  ASSERT_EQ(base64_decode(lines_of(legacy)[1]).value().substr(0, 2), "Ed");
  EXPECT_TRUE(verify_signature(package_, pubkey_, base64_encode(prehashed)));
  EXPECT_TRUE(verify_signature(package_, pubkey_, base64_encode(legacy)));
}

TEST_F(SignatureCheck, AcceptsCrlfLines) {
  const auto lines = lines_of(signature_file("package.minisig"));
  const auto key_lines = lines_of(base64_decode(pubkey_).value());
  // The global signature covers the text of the trusted comment, so the carriage return has to be
  // cut off before that comment is verified. Left in, it would make a good signature fail.
  EXPECT_TRUE(verify_signature(package_, text_of(key_lines, "\r\n"), text_of(lines, "\r\n")));
}

TEST_F(SignatureCheck, AcceptsEitherCaseOfTheKeyAlgorithm) {
  auto key_lines = lines_of(base64_decode(pubkey_).value());
  // This turns the key's "Ed" into "ED". No signature covers the key file, so the edit leaves
  // nothing else to fail.
  edit_line(key_lines, 1, [](std::string& bytes) { bytes[1] = 'D'; });
  EXPECT_TRUE(verify_signature(package_, text_of(key_lines), signature("package.minisig")));
}

TEST_F(SignatureCheck, RefusesEachTampering) {
  const auto prehashed = lines_of(signature_file("package.minisig"));
  const auto legacy = lines_of(signature_file("package.legacy.minisig"));
  std::string flipped_package = package_;
  // Position 5 is the "e" of "the", which becomes "d"; the length stays the same.
  flipped_package[5] ^= 0x01;

  struct Case {
    std::string name;
    std::string package;
    std::vector<std::string> lines;
    std::string_view error;
  };
  std::vector<Case> cases;
  cases.push_back({"package bit", flipped_package, prehashed, kFailed});
  cases.push_back({"legacy package bit", flipped_package, legacy, kFailed});
  // The lines are taken by value, so each edit changes a copy and the next case starts again from
  // the tool's own lines.
  auto edited = [&](std::string name, std::vector<std::string> lines, auto edit, std::string_view error) {
    edit(lines);
    cases.push_back({std::move(name), package_, std::move(lines), error});
  };
  // The decoded line is 2 algorithm bytes, 8 key id bytes and 64 signature bytes. Byte 40 lies in
  // the signature, so the algorithm and the key id still match and the check gets as far as the
  // cryptography.
  edited("signature bit", prehashed, [](auto& l) { edit_line(l, 1, [](std::string& b) { b[40] ^= 0x01; }); }, kFailed);
  // The package's own signature still holds here; only the global signature, which covers the
  // comment, can notice the change.
  edited("trusted comment", prehashed, [](auto& l) { l[2] += "x"; }, kFailed);
  edited("global signature bit", prehashed, [](auto& l) { edit_line(l, 3, [](std::string& b) { b[0] ^= 0x01; }); },
         kFailed);
  // The label decides what the signature is checked against. Relabelled, a signature over the hash
  // is tried on the package itself, and the next case does the reverse; neither can match.
  edited("ED relabelled Ed", prehashed, [](auto& l) { edit_line(l, 1, [](std::string& b) { b[1] = 'd'; }); }, kFailed);
  edited("Ed relabelled ED", legacy, [](auto& l) { edit_line(l, 1, [](std::string& b) { b[1] = 'D'; }); }, kFailed);
  edited("algorithm ed", legacy, [](auto& l) { edit_line(l, 1, [](std::string& b) { b[0] = 'e'; }); }, kUnsupported);
  edited("algorithm EX", legacy, [](auto& l) { edit_line(l, 1, [](std::string& b) { b[1] = 'X'; }); }, kUnsupported);
  // One byte less makes 73 instead of 74. The next case lengthens the global signature from 64 to
  // 65 bytes, so both lengths are held exactly.
  edited("short signature line", prehashed, [](auto& l) { edit_line(l, 1, [](std::string& b) { b.pop_back(); }); },
         kInvalidEncoding);
  edited("long global signature", prehashed, [](auto& l) { edit_line(l, 3, [](std::string& b) { b += 'x'; }); },
         kInvalidEncoding);
  // The prefix includes the blank after the colon, which is missing here.
  edited("comment prefix", prehashed, [](auto& l) { l[2] = "trusted comment:x"; }, kInvalidEncoding);
  edited("missing global signature", prehashed, [](auto& l) { l.pop_back(); }, kInvalidEncoding);
  // The file around this line is still good base64, so the answer is the general encoding text and
  // not the decoder's own error, which PassesBase64ErrorsThrough expects for the outer layer.
  edited("signature line not base64", prehashed, [](auto& l) { l[1] = "%%%%"; }, kInvalidEncoding);

  for (const auto& c : cases) {
    auto verified = verify_signature(c.package, pubkey_, text_of(c.lines));
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error(), c.error) << c.name;
  }
}

TEST_F(SignatureCheck, ComparesKeyIdsBeforeAnyCryptography) {
  auto lines = lines_of(signature_file("package.other.minisig"));
  auto verified = verify_signature(package_, pubkey_, text_of(lines));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), kOtherKey);
  // Garbage signature bytes under the other key's id still give the key-id text.
  edit_line(lines, 1, [](std::string& b) { std::fill(b.begin() + 10, b.end(), '\0'); });
  // Bytes 10 to 73 are now zero while the key id in bytes 2 to 9 is kept. Were the id compared
  // after the signature, this would give kFailed.
  verified = verify_signature(package_, pubkey_, text_of(lines));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), kOtherKey);
}

TEST_F(SignatureCheck, RefusesBrokenPublicKeys) {
  const auto key_lines = lines_of(base64_decode(pubkey_).value());
  auto short_key = key_lines;
  // A decoded key is 2 algorithm bytes, 8 key id bytes and 32 key bytes, so this leaves 41 of 42.
  edit_line(short_key, 1, [](std::string& b) { b.pop_back(); });
  auto other_algorithm = key_lines;
  edit_line(other_algorithm, 1, [](std::string& b) { b[0] = 'R'; });
  const std::string signed_text = signature("package.minisig");

  EXPECT_EQ(verify_signature(package_, text_of(short_key), signed_text).error(), kInvalidEncoding);
  EXPECT_EQ(verify_signature(package_, text_of({key_lines[0]}), signed_text).error(), kInvalidEncoding);
  EXPECT_EQ(verify_signature(package_, text_of(other_algorithm), signed_text).error(), kUnsupported);
  // The key is read first: a broken key wins over a broken signature.
  EXPECT_EQ(verify_signature(package_, text_of(short_key), "").error(), kInvalidEncoding);
}

TEST_F(SignatureCheck, PassesBase64ErrorsThrough) {
  const std::string signed_text = signature("package.minisig");
  // One text has lost its last character, one has surplus padding and one has a foreign character
  // at position 10. The expected error is taken from base64_decode itself, so its wording can
  // change without touching this test.
  for (const std::string& broken : {signed_text.substr(0, signed_text.size() - 1), signed_text + "==",
                                    signed_text.substr(0, 10) + "!" + signed_text.substr(11)}) {
    const auto expected = base64_decode(broken);
    ASSERT_FALSE(expected) << broken;
    auto verified = verify_signature(package_, pubkey_, broken);
    ASSERT_FALSE(verified) << broken;
    EXPECT_EQ(verified.error(), expected.error());
  }
}

TEST_F(SignatureCheck, EmptySignatureFileIsInvalidEncoding) {
  EXPECT_EQ(verify_signature(package_, pubkey_, "").error(), kInvalidEncoding);
  // Four empty lines have the right count but no content, whereas the empty text above has no
  // lines at all.
  EXPECT_EQ(verify_signature(package_, pubkey_, base64_encode("\n\n\n\n")).error(), kInvalidEncoding);
}

TEST_F(SignatureCheck, TextThatIsNotUtf8QuotesTheBase64) {
  // The bytes ff and fe occur nowhere in valid UTF-8, while the prefix and the newline are in
  // order. The refusal quotes the base64 as it was passed in, and the same text answers for the
  // key and for the signature.
  const std::string not_text = base64_encode("untrusted comment: \xff\xfe\n");
  const std::string expected = "failed to decode `" + not_text +
                               "` into text: check that it is valid base64; the signature must be the contents of the "
                               "`.sig` file produced by the application bundler, as a string";
  EXPECT_EQ(verify_signature(package_, pubkey_, not_text).error(), expected);
  EXPECT_EQ(verify_signature(package_, not_text, signature("package.minisig")).error(), expected);
}

TEST(SignedRelease, FieldsOfTheTrustedCommentMustMatchTheOffer) {
  // Fields are parted by tabs or blanks, and the key ends at the first colon, so
  // "file:version:0.0.9" names no version. A version or platform that is present must match even
  // when not required; `required` only adds that both must be there. A correct version does not
  // hide a wrong one after it, and "99.0" is not filled up to "99.0.0".
  const struct {
    std::string comment;
    bool required;
    std::optional<std::string> error;
  } cases[] = {
      {"", false, std::nullopt},
      {"timestamp:1700000000\tfile:pkg.zip", false, std::nullopt},
      {"version:99.0.0", false, std::nullopt},
      {"version:v99.0.0\tplatform:linux-x86_64-deb", true, std::nullopt},
      {"platform:linux-x86_64-deb  version:99.0.0", true, std::nullopt},
      {"file:version:0.0.9", false, std::nullopt},  // a field whose key is "file"
      {"version:0.0.9", false, "the signed version 0.0.9 does not match the offered version 99.0.0"},
      {"version:99.0.0 version:0.0.9", false, "the signed version 0.0.9 does not match the offered version 99.0.0"},
      {"version:", false, "the signed version  does not match the offered version 99.0.0"},
      {"version:99.0", false, "the signed version 99.0 does not match the offered version 99.0.0"},
      {"platform:linux-x86_64", false,
       "the signed platform linux-x86_64 does not match the offered platform linux-x86_64-deb"},
      {"versions:1.0.0\tfile:x", true, "the signature does not name the version" + kHowToSign},
      {"version:99.0.0", true, "the signature does not name the platform" + kHowToSign},
  };
  for (const auto& c : cases) {
    auto checked = check_signed_release(c.comment, Version::parse("99.0.0").value(), "linux-x86_64-deb", c.required);
    if (c.error) {
      ASSERT_FALSE(checked) << c.comment;
      EXPECT_EQ(checked.error(), *c.error);
    } else {
      // The streamed text is built only when the expectation fails, so error() is read only when
      // there is an error.
      EXPECT_TRUE(checked) << c.comment << ": " << checked.error();
    }
  }
}

TEST_F(SignatureCheck, FileCheckUsesTheDigestOrTheMappedFile) {
  testing::TempDir dir;
  const auto file = dir.path() / "package";
  testing::write_file(file, package_);
  PackageDigest digest;
  // No key is passed: minisign prehashes with plain BLAKE2b, and the digest has to equal the one
  // the tool signed.
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(package_.data()),
                     package_.size(), nullptr, 0);
  const std::string comment = "version:1.0.0\tplatform:linux-x86_64";
  for (const char* name : {"package.bound.minisig", "package.bound.legacy.minisig"}) {
    auto verified = verify_package_file(file, digest, pubkey_, signature(name));
    ASSERT_TRUE(verified) << name << ": " << verified.error();
    // Success hands back the trusted comment, which is the text check_signed_release reads.
    EXPECT_EQ(*verified, comment);
  }
  // A prehashed signature trusts the digest; a legacy one reads the file.
  PackageDigest other = digest;
  // The file is still intact while the digest is wrong, so the two results below show which of
  // them each kind of signature relies on.
  other[0] ^= 1;
  EXPECT_EQ(verify_package_file(file, other, pubkey_, signature("package.minisig")).error(), kFailed);
  EXPECT_TRUE(verify_package_file(file, other, pubkey_, signature("package.legacy.minisig")));
  // Now the reverse: the digest still fits the old bytes, but the file has grown by one.
  testing::write_file(file, package_ + "!");
  EXPECT_EQ(verify_package_file(file, digest, pubkey_, signature("package.legacy.minisig")).error(), kFailed);
}

}  // namespace
}  // namespace tsy::update
