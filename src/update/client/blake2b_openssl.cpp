/*
 * Computes the digest on an OpenSSL EVP context kept behind the class's private state pointer.
 * make() is where a failure can show; after it, update() feeds bytes, finish() reads the digest
 * out and restart() readies the same context for another message.
 */
#include <openssl/evp.h>

#include "update/client/blake2b.h"
#include "util/c_handle.h"

namespace tsy::update {

struct Blake2b512::State {
  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> context{EVP_MD_CTX_new()};
};

std::expected<Blake2b512, std::string> Blake2b512::make() {
  auto state = std::make_unique<State>();
  // A failed EVP_MD_CTX_new() leaves the handle null, so that is tested before the context is
  // used.
  if (!state->context || EVP_DigestInit_ex(state->context.get(), EVP_blake2b512(), nullptr) != 1) {
    return std::unexpected(std::string("BLAKE2b-512 is not available"));
  }
  return Blake2b512(std::move(state));
}

Blake2b512::Blake2b512(std::unique_ptr<State> state) : state_(std::move(state)) {}
Blake2b512::Blake2b512(Blake2b512&&) noexcept = default;
Blake2b512& Blake2b512::operator=(Blake2b512&&) noexcept = default;
Blake2b512::~Blake2b512() = default;

// Once a context holds BLAKE2b, starting it over, updating and finishing cannot fail.
void Blake2b512::update(std::string_view bytes) { EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()); }

PackageDigest Blake2b512::finish() {
  PackageDigest digest;
  // The null last argument declines the written length: BLAKE2b-512 writes 64 bytes, which digest
  // must have room for.
  EVP_DigestFinal_ex(state_->context.get(), digest.data(), nullptr);
  return digest;
}

// With a null type OpenSSL keeps the algorithm the context already has, so nothing is looked up
// again.
void Blake2b512::restart() { EVP_DigestInit_ex(state_->context.get(), nullptr, nullptr); }

}  // namespace tsy::update
