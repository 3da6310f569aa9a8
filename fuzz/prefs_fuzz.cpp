// libFuzzer target for the preferences reader: the bytes are an "update.json" file. Text
// the reader accepts must survive the writer: formatting the result and reading it again
// gives the same preferences. A crash, a sanitizer report or a broken invariant (abort) is
// a finding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/prefs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto prefs = tsy::update::parse_prefs(text);
  if (!prefs) {
    if (prefs.error().empty()) std::abort();
    return 0;
  }
  const auto written = tsy::update::format_prefs(*prefs);
  const auto again = tsy::update::parse_prefs(written);
  if (!again || *again != *prefs) std::abort();
  if (tsy::update::format_prefs(*again) != written) std::abort();
  return 0;
}
