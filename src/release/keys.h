// minisign-compatible Ed25519 key pairs: generation, the public-key file, and the secret-key
// file, either protected by a password (scrypt key derivation, BLAKE2b checksum, the key
// material XORed with the derived stream, as minisign writes it) or stored in the clear
// (as `minisign -W` writes it). Any thread may call; call sodium_init() first (main does).
#pragma once

#include <sodium.h>

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tsy::release {

constexpr size_t kKeyIdSize = 8;

using KeyId = std::array<unsigned char, kKeyIdSize>;

// The secret half is wiped when the value goes.
struct KeyPair {
  KeyId key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};  // seed, then the public key

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair() { sodium_memzero(secret_key.data(), secret_key.size()); }
};

// A fresh key pair with a random key id.
KeyPair generate_key_pair();

// The key id as minisign shows it: the eight bytes read as a little-endian number, in
// upper-case hex ("11C3003BEA1D4F75").
std::string key_id_hex(const KeyId& key_id);

// "untrusted comment: minisign public key <KEY ID>\n" and the base64 of "Ed", the key id
// and the public key, with a line feed.
std::string public_key_file(const KeyPair& keys);

// The secret-key file. With a password, the key is encrypted with minisign's default scrypt
// cost (about 1 GiB of memory and a few seconds); without, it is stored in the clear.
std::expected<std::string, std::string> secret_key_file(const KeyPair& keys,
                                                        std::optional<std::string_view> password);

// Asked only for an encrypted key; its failure is passed on as it is.
using PasswordSource = std::function<std::expected<std::string, std::string>()>;

// Reads a secret-key file written by `minisign -G` or by secret_key_file(). Fails with a
// one-line reason: not a minisign secret key, an unsupported algorithm, scrypt costs above
// minisign's own, "wrong password for this secret key".
std::expected<KeyPair, std::string> read_secret_key(std::string_view file_text,
                                                    const PasswordSource& password);

}  // namespace tsy::release
