// libFuzzer target for the minisign check. The first byte picks what the rest stands for:
// bit 0 set, the public-key text (checked with the fixture's valid signature), else the
// signature text (checked against the fixture's valid key); bit 1 set, the rest is the
// decoded file and is base64-encoded first, so that mutations reach the file's lines, else
// it is the base64 text itself. The message is always the fixture's. A crash, a sanitizer
// report or a broken invariant (abort) is a finding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "signing_fixture.h"
#include "update/client/signature.h"
#include "util/base64.h"

namespace {

const std::string kPublicKey = tsy::base64_encode(kFixturePublicKeyFile);
const std::string kSignature = tsy::base64_encode(kFixtureSignatureFile);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool fuzz_key = (data[0] & 1) != 0;
  const bool encode = (data[0] & 2) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string text = encode ? tsy::base64_encode(rest) : std::string(rest);

  const auto verified = fuzz_key ? tsy::update::verify_signature(kFixtureMessage, text, kSignature)
                                 : tsy::update::verify_signature(kFixtureMessage, kPublicKey, text);
  if (!verified && verified.error().empty()) std::abort();
  // Another message never verifies with what verified this one: the signature covers it.
  if (verified) {
    const auto other = fuzz_key ? tsy::update::verify_signature("other", text, kSignature)
                                : tsy::update::verify_signature("other", kPublicKey, text);
    if (other) std::abort();
  }
  return 0;
}
