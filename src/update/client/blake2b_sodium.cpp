/*
 * Computes the digest with libsodium's generic hash, whose state is a plain struct inside the
 * private state object. make() readies the library and then runs restart(), so a new object and a
 * restarted one begin alike.
 */
#include <sodium.h>

#include "update/client/blake2b.h"

namespace tsy::update {

struct Blake2b512::State {
  crypto_generichash_state hash;
};

std::expected<Blake2b512, std::string> Blake2b512::make() {
  // A repeated sodium_init() returns 1, which is no failure; only a negative result is.
  if (sodium_init() < 0) return std::unexpected(std::string("BLAKE2b-512 is not available"));
  Blake2b512 digest(std::make_unique<State>());
  digest.restart();
  return digest;
}

Blake2b512::Blake2b512(std::unique_ptr<State> state) : state_(std::move(state)) {}
Blake2b512::Blake2b512(Blake2b512&&) noexcept = default;
Blake2b512& Blake2b512::operator=(Blake2b512&&) noexcept = default;
Blake2b512::~Blake2b512() = default;

// With the full output size and no key, libsodium's calls cannot fail.
void Blake2b512::update(std::string_view bytes) {
  crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

PackageDigest Blake2b512::finish() {
  PackageDigest digest;
  crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  return digest;
}

// The output size goes into BLAKE2b's parameters, so a shorter digest is not a prefix of a longer
// one. The size given here must equal digest.size() in finish().
void Blake2b512::restart() { crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX); }

}  // namespace tsy::update
