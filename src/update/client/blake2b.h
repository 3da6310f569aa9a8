// BLAKE2b-512, the digest a prehashed minisign signature signs, computed in pieces.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "update/client/signature.h"

namespace tsy::update {

// On Linux OpenSSL's (already loaded for TLS, and faster on large packages than
// libsodium's), on Windows libsodium's; the digests are the same.
class Blake2b512 {
 public:
  static std::expected<Blake2b512, std::string> make();
  Blake2b512(Blake2b512&&) noexcept;
  Blake2b512& operator=(Blake2b512&&) noexcept;
  ~Blake2b512();

  void update(std::string_view bytes);
  // The digest of everything since make() or the last restart().
  PackageDigest finish();
  void restart();

 private:
  struct State;
  explicit Blake2b512(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tsy::update
