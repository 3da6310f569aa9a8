// libFuzzer target for the base64 decoder: whatever decodes must encode back to the very
// same text (the decoder accepts canonical padded base64 only). A crash, a sanitizer
// report or a broken round trip (abort) is a finding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = tsy::base64_decode(text);
  if (decoded && tsy::base64_encode(*decoded) != text) std::abort();
  if (!decoded && decoded.error().empty()) std::abort();
  return 0;
}
