/*
 * Makes Ed25519 key pairs and converts them to and from minisign's two-line text files.
 * secret_key_file lays out a fixed binary record, adds a checksum and, given a password, encrypts
 * the tail; read_secret_key goes the other way and tests the result before returning it. Both use
 * the same offsets, checksum and apply_password, so a change to one of these affects writing and
 * reading alike.
 */
#include "release/keys.h"

#include <cstring>
#include <vector>

#include "util/base64.h"

namespace tsy::release {
namespace {

// The secret-key record: algorithm "Ed", key derivation ("Sc" for scrypt, or two zero bytes
// for none), checksum algorithm "B2", the scrypt salt and costs (little-endian), then the
// key id, the secret key and the checksum, which are what the derived stream encrypts.
constexpr size_t kSaltSize = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;  // 32
constexpr size_t kChecksumSize = crypto_generichash_BYTES;                  // 32, BLAKE2b-256
// Each offset is the previous one plus that field's size: salt 6, costs 38 and 46, key id 54,
// secret key 62, checksum 126, end 158. The encrypted part is 158 - 54 = 104 bytes. Files already
// written depend on these positions.
constexpr size_t kSaltAt = 6;
constexpr size_t kOpsAt = kSaltAt + kSaltSize;
constexpr size_t kMemAt = kOpsAt + 8;
constexpr size_t kKeyIdAt = kMemAt + 8;
constexpr size_t kSecretAt = kKeyIdAt + kKeyIdSize;
constexpr size_t kChecksumAt = kSecretAt + crypto_sign_SECRETKEYBYTES;
constexpr size_t kRecordSize = kChecksumAt + kChecksumSize;  // 158
constexpr size_t kEncryptedSize = kRecordSize - kKeyIdAt;    // 104

// minisign's defaults, and the most a key file may ask for: a file is outside input, and
// its costs decide how much memory the derivation takes.
constexpr unsigned long long kOpsLimit = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE;
constexpr size_t kMemLimit = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE;

constexpr std::string_view kSecretKeyComment = "untrusted comment: minisign encrypted secret key\n";
constexpr std::string_view kNotASecretKey = "not a minisign secret key";

const char* chars(const unsigned char* bytes) { return reinterpret_cast<const char*>(bytes); }

// Wipes the buffer when it goes.
struct SecretBytes {
  explicit SecretBytes(size_t size) : bytes(size) {}
  ~SecretBytes() { sodium_memzero(bytes.data(), bytes.size()); }
  // Sized once, in the constructor. Growing it later could move the data and release the old block
  // without wiping it.
  std::vector<unsigned char> bytes;
};

// Lowest byte first, whatever the machine's own order: 0x0102 is stored as 02 01 and six zero
// bytes. get_le64 reads from the highest byte down to undo this.
void put_le64(unsigned char* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get_le64(const unsigned char* in) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | in[i];
  return value;
}

// Covers the algorithm, key id and secret key in the clear, not the salt or costs. It therefore
// has to be taken before encryption and compared after decryption, where a wrong password shows as
// a mismatch.
std::array<unsigned char, kChecksumSize> checksum(const KeyPair& keys) {
  std::array<unsigned char, kChecksumSize> out;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, out.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>("Ed"), 2);
  crypto_generichash_update(&state, keys.key_id.data(), keys.key_id.size());
  crypto_generichash_update(&state, keys.secret_key.data(), keys.secret_key.size());
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

// XORs the key id, secret key and checksum with the scrypt stream of the password.
std::expected<void, std::string> apply_password(unsigned char* record, std::string_view password) {
  SecretBytes stream(kEncryptedSize);
  // Salt and costs come from the record itself, so a writer must fill them in before calling this.
  if (crypto_pwhash_scryptsalsa208sha256(stream.bytes.data(), stream.bytes.size(), password.data(),
                                         password.size(), record + kSaltAt, get_le64(record + kOpsAt),
                                         static_cast<size_t>(get_le64(record + kMemAt))) != 0) {
    return std::unexpected(std::string("the key derivation failed (out of memory?)"));
  }
  // XOR with the same stream undoes itself, so this one function both encrypts and decrypts. It
  // changes bytes 54 to 157 and leaves the salt and costs readable for the next time.
  for (size_t i = 0; i < kEncryptedSize; ++i) record[kKeyIdAt + i] ^= stream.bytes[i];
  return {};
}

}  // namespace

KeyPair generate_key_pair() {
  KeyPair keys;
  crypto_sign_keypair(keys.public_key.data(), keys.secret_key.data());
  randombytes_buf(keys.key_id.data(), keys.key_id.size());
  return keys;
}

std::string key_id_hex(const KeyId& key_id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  // Goes from the last byte to the first, showing the id as a little-endian number: bytes 01 to 08
  // print as 0807060504030201. Testing before the decrement lets the unsigned index stop after 0.
  for (size_t i = key_id.size(); i-- > 0;) {
    hex += kDigits[key_id[i] >> 4];
    hex += kDigits[key_id[i] & 15];
  }
  return hex;
}

std::string public_key_file(const KeyPair& keys) {
  std::string line = "Ed";
  line.append(chars(keys.key_id.data()), keys.key_id.size());
  line.append(chars(keys.public_key.data()), keys.public_key.size());
  return "untrusted comment: minisign public key " + key_id_hex(keys.key_id) + "\n" + base64_encode(line) +
         "\n";
}

std::expected<std::string, std::string> secret_key_file(const KeyPair& keys,
                                                        std::optional<std::string_view> password) {
  SecretBytes record(kRecordSize);
  unsigned char* out = record.bytes.data();
  // The length is given as 6 because the unencrypted form contains zero bytes, at which a string
  // copy would stop. Without a password the salt and costs keep the zeros the buffer was created
  // with.
  std::memcpy(out, password ? "EdScB2" : "Ed\0\0B2", 6);
  if (password) {
    randombytes_buf(out + kSaltAt, kSaltSize);
    put_le64(out + kOpsAt, kOpsLimit);
    put_le64(out + kMemAt, kMemLimit);
  }
  std::memcpy(out + kKeyIdAt, keys.key_id.data(), kKeyIdSize);
  std::memcpy(out + kSecretAt, keys.secret_key.data(), keys.secret_key.size());
  const auto sum = checksum(keys);
  std::memcpy(out + kChecksumAt, sum.data(), sum.size());
  // Must stay the last change to the record, as it covers the key id, secret key and checksum
  // copied in above.
  if (password) {
    if (auto encrypted = apply_password(out, *password); !encrypted)
      return std::unexpected(encrypted.error());
  }
  return std::string(kSecretKeyComment) + base64_encode(std::string_view(chars(out), kRecordSize)) + "\n";
}

std::expected<KeyPair, std::string> read_secret_key(std::string_view file_text,
                                                    const PasswordSource& password) {
  // Two lines: an untrusted comment, then the base64 record.
  const size_t first_end = file_text.find('\n');
  if (!file_text.starts_with("untrusted comment: ") || first_end == std::string_view::npos) {
    return std::unexpected(std::string(kNotASecretKey));
  }
  std::string_view line = file_text.substr(first_end + 1);
  // Text after the second line is ignored, and a missing final newline is fine: find then gives
  // npos and substr keeps the rest. A carriage return from Windows line endings is dropped, as it
  // is not base64.
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto decoded = base64_decode(line);
  if (!decoded || decoded->size() != kRecordSize) return std::unexpected(std::string(kNotASecretKey));
  SecretBytes record(kRecordSize);
  std::memcpy(record.bytes.data(), decoded->data(), kRecordSize);
  sodium_memzero(decoded->data(), decoded->size());
  unsigned char* in = record.bytes.data();

  const std::string_view algorithms(chars(in), 6);
  if (algorithms.substr(0, 2) != "Ed" || algorithms.substr(4, 2) != "B2") {
    return std::unexpected(std::string("unsupported secret key algorithm"));
  }
  const bool encrypted = algorithms.substr(2, 2) == "Sc";
  // The explicit length 2 matters: built from the literal alone, the view would end at the first
  // zero byte and be empty.
  if (!encrypted && algorithms.substr(2, 2) != std::string_view("\0\0", 2)) {
    return std::unexpected(std::string("unsupported secret key derivation"));
  }
  if (encrypted) {
    // The costs are readable without the password, so an excessive request is refused before the
    // prompt and before memory is taken. Equal values pass, which they must, as secret_key_file
    // writes exactly these limits.
    if (get_le64(in + kOpsAt) > kOpsLimit || get_le64(in + kMemAt) > kMemLimit) {
      return std::unexpected(
          std::string("the secret key asks for a costlier key derivation than minisign's"));
    }
    auto secret = password();
    if (!secret) return std::unexpected(secret.error());
    auto decrypted = apply_password(in, *secret);
    sodium_memzero(secret->data(), secret->size());
    if (!decrypted) return std::unexpected(decrypted.error());
  }

  KeyPair keys;
  std::memcpy(keys.key_id.data(), in + kKeyIdAt, kKeyIdSize);
  std::memcpy(keys.secret_key.data(), in + kSecretAt, keys.secret_key.size());
  // libsodium's secret key is the 32-byte seed followed by the public key, and this call copies
  // out that second half without recomputing it. That is why it is compared with a derived key
  // below.
  crypto_sign_ed25519_sk_to_pk(keys.public_key.data(), keys.secret_key.data());
  const auto expected = checksum(keys);
  // `minisign -W` leaves the checksum of a key in the clear as zeros.
  const bool zero_checksum = sodium_is_zero(in + kChecksumAt, kChecksumSize) == 1;
  const bool checksum_ok = sodium_memcmp(expected.data(), in + kChecksumAt, kChecksumSize) == 0;
  // An encrypted record needs a matching checksum, and a mismatch is reported as a wrong password.
  // An unencrypted one passes with a match or with all zeros; another value means a damaged key.
  if (!checksum_ok && (encrypted || !zero_checksum)) {
    return std::unexpected(std::string(encrypted ? "wrong password for this secret key" : kNotASecretKey));
  }
  // The stored public half must belong to the seed, or signatures would not verify.
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> derived;
  SecretBytes rebuilt(crypto_sign_SECRETKEYBYTES);
  // Reads just the first 32 bytes of the secret key, the seed. The rebuilt secret key is not used,
  // but the call needs somewhere to put it, and SecretBytes wipes it afterwards.
  crypto_sign_seed_keypair(derived.data(), rebuilt.bytes.data(), keys.secret_key.data());
  if (derived != keys.public_key) return std::unexpected(std::string(kNotASecretKey));
  return keys;
}

}  // namespace tsy::release
