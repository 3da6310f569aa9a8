#include "update/client/signature.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

#include "util/base64.h"
#include "util/text_form.h"

namespace tsy::update {
namespace {

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUnsupportedAlgorithm = "This signature algorithm is not supported by this implementation";
constexpr std::string_view kOtherKey = "The signature was created with a different key than the one provided";
constexpr std::string_view kVerificationFailed = "The signature verification failed";
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";

constexpr size_t kAlgorithmSize = 2;
constexpr size_t kKeyIdSize = 8;
constexpr size_t kPublicKeySize = crypto_sign_PUBLICKEYBYTES;  // 32
constexpr size_t kSignatureSize = crypto_sign_BYTES;           // 64
constexpr size_t kKeyLineSize = kAlgorithmSize + kKeyIdSize + kPublicKeySize;        // 42
constexpr size_t kSignatureLineSize = kAlgorithmSize + kKeyIdSize + kSignatureSize;  // 74
constexpr size_t kDigestSize = crypto_generichash_BYTES_MAX;                          // 64

struct PublicKey {
  std::array<unsigned char, kKeyIdSize> key_id;
  std::array<unsigned char, kPublicKeySize> key;
};

struct Signature {
  bool prehashed = false;  // "ED": signs the BLAKE2b-512 digest of the data
  std::array<unsigned char, kKeyIdSize> key_id;
  std::array<unsigned char, kSignatureSize> signature;
  std::string trusted_comment;  // after the prefix
  std::array<unsigned char, kSignatureSize> global_signature;
};

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::string not_text_error(std::string_view base64) {
  return "failed to decode `" + std::string(base64) +
         "` into text: check that it is valid base64; the signature must be the contents of the `.sig` "
         "file produced by the application bundler, as a string";
}

// Lines split at line feeds, a carriage return before a line feed dropped; text after the
// last line feed is a line only when it is not empty.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// Base64 of UTF-8 text, as lines.
std::expected<std::vector<std::string>, std::string> decode_text(std::string_view base64) {
  auto bytes = base64_decode(base64);
  if (!bytes) return std::unexpected(bytes.error());
  if (utf8_lossy(*bytes) != *bytes) return std::unexpected(not_text_error(base64));
  return split_lines(*bytes);
}

// Line `index` decoded from base64 into exactly `size` bytes.
std::optional<std::string> decode_line(const std::vector<std::string>& lines, size_t index, size_t size) {
  if (index >= lines.size()) return std::nullopt;
  auto bytes = base64_decode(lines[index]);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return *bytes;
}

template <size_t N>
std::array<unsigned char, N> take(std::string_view bytes, size_t offset) {
  std::array<unsigned char, N> out;
  std::memcpy(out.data(), bytes.data() + offset, N);
  return out;
}

std::expected<PublicKey, std::string> read_public_key(std::string_view text) {
  auto lines = decode_text(text);
  if (!lines) return std::unexpected(lines.error());
  auto bytes = decode_line(*lines, 1, kKeyLineSize);
  if (!bytes) return fail(kInvalidEncoding);
  if ((*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D')) return fail(kUnsupportedAlgorithm);
  return PublicKey{.key_id = take<kKeyIdSize>(*bytes, kAlgorithmSize),
                   .key = take<kPublicKeySize>(*bytes, kAlgorithmSize + kKeyIdSize)};
}

std::expected<Signature, std::string> read_signature(std::string_view text) {
  auto lines = decode_text(text);
  if (!lines) return std::unexpected(lines.error());
  auto bytes = decode_line(*lines, 1, kSignatureLineSize);
  if (!bytes || lines->size() < 3 || !(*lines)[2].starts_with(kTrustedCommentPrefix)) return fail(kInvalidEncoding);
  auto global = decode_line(*lines, 3, kSignatureSize);
  if (!global) return fail(kInvalidEncoding);
  const std::string_view algorithm = std::string_view(*bytes).substr(0, kAlgorithmSize);
  if (algorithm != "Ed" && algorithm != "ED") return fail(kUnsupportedAlgorithm);
  return Signature{.prehashed = algorithm == "ED",
                   .key_id = take<kKeyIdSize>(*bytes, kAlgorithmSize),
                   .signature = take<kSignatureSize>(*bytes, kAlgorithmSize + kKeyIdSize),
                   .trusted_comment = (*lines)[2].substr(kTrustedCommentPrefix.size()),
                   .global_signature = take<kSignatureSize>(*global, 0)};
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

std::expected<void, std::string> verify_signature(std::string_view data, std::string_view pubkey_text,
                                                  std::string_view signature_text) {
  auto key = read_public_key(pubkey_text);
  if (!key) return std::unexpected(key.error());
  auto signature = read_signature(signature_text);
  if (!signature) return std::unexpected(signature.error());
  if (key->key_id != signature->key_id) return fail(kOtherKey);
  if (sodium_init() < 0) return fail(kVerificationFailed);

  int verified = -1;
  if (signature->prehashed) {
    std::array<unsigned char, kDigestSize> digest;
    crypto_generichash(digest.data(), digest.size(), bytes_of(data), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature->signature.data(), digest.data(), digest.size(), key->key.data());
  } else {
    verified = crypto_sign_verify_detached(signature->signature.data(), bytes_of(data), data.size(), key->key.data());
  }
  if (verified != 0) return fail(kVerificationFailed);

  std::string global_message(reinterpret_cast<const char*>(signature->signature.data()), kSignatureSize);
  global_message += signature->trusted_comment;
  if (crypto_sign_verify_detached(signature->global_signature.data(), bytes_of(global_message), global_message.size(),
                                  key->key.data()) != 0) {
    return fail(kVerificationFailed);
  }
  return {};
}

}  // namespace tsy::update
