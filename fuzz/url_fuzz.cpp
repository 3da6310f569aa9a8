// libFuzzer target for the URL parser. The first byte picks how many of the following bytes
// form a base URL; the rest is parsed against it, and the whole input is also parsed alone.
// A crash, a sanitizer report or a broken invariant (abort) is a finding.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/url.h"

namespace {

// Every serialised URL is printable ASCII, and parsing it again gives the same URL.
void check(const tsy::Url& url) {
  const std::string& href = url.href();
  for (char c : href) {
    if (c < 0x20 || c > 0x7E) std::abort();
  }
  auto again = tsy::Url::parse(href);
  if (!again || again->href() != href) std::abort();
  if (href.rfind(url.protocol(), 0) != 0) std::abort();
  // The getters read every component; they must agree with the serialisation's pieces.
  if (href.find(url.pathname()) == std::string::npos) std::abort();
  if (!url.search().empty() && href.find(url.search()) == std::string::npos) std::abort();
  if (!url.hash().empty() && !href.ends_with(url.hash())) std::abort();
  if (!url.hostname().empty() && href.find(url.hostname()) == std::string::npos) std::abort();
  (void)url.username(), (void)url.password(), (void)url.host(), (void)url.port(), (void)url.origin();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = tsy::Url::parse(text)) check(*url);
  if (size == 0) return 0;
  std::string_view rest = text.substr(1);
  std::size_t base_length = std::min<std::size_t>(data[0], rest.size());
  auto base = tsy::Url::parse(rest.substr(0, base_length));
  if (!base) return 0;
  check(*base);
  if (auto url = tsy::Url::parse(rest.substr(base_length), &*base)) check(*url);
  return 0;
}
