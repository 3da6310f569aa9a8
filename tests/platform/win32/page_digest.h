// A short digest of a page's bytes, so that a scenario line can name what it received and a
// test compare it with the page's file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tsy::testing {

// "<size>:<FNV-1a 64>".
inline std::string page_digest(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  return std::to_string(bytes.size()) + ":" + std::to_string(hash);
}

}  // namespace tsy::testing
