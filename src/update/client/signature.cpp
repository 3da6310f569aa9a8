/*
 * Checks a minisign signature over a package, and then whether the signed comment fits the release
 * on offer. Both ways of verifying go through one shared routine, which decodes the key and
 * signature texts, compares key ids and calls back for the check over the data; they differ in
 * where the data or its digest comes from. The trusted comment is handed out only after the global
 * signature over it has held. check_signed_release does no cryptography, so it must be given a
 * comment that a verifier returned.
 */
#include "update/client/signature.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/mapped_file.h"
#include "util/base64.h"
#include "util/lines.h"
#include "util/semver.h"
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

// Base64 of UTF-8 text, as lines.
std::expected<std::vector<std::string>, std::string> decode_text(std::string_view base64) {
  auto bytes = base64_decode(base64);
  if (!bytes) return std::unexpected(bytes.error());
  // A conversion that replaces malformed sequences leaves valid UTF-8 unchanged, so any difference
  // means the bytes are not text.
  if (utf8_lossy(*bytes) != *bytes) return std::unexpected(not_text_error(base64));
  const auto lines = split_lines(*bytes);
  return std::vector<std::string>(lines.begin(), lines.end());
}

// Line `index` decoded from base64 into exactly `size` bytes.
std::optional<std::string> decode_line(const std::vector<std::string>& lines, size_t index, size_t size) {
  // A missing line, bad base64 and a wrong length all give nullopt, so callers can index a result
  // up to `size` without further checks.
  if (index >= lines.size()) return std::nullopt;
  auto bytes = base64_decode(lines[index]);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return *bytes;
}

// Copies N bytes from `offset` with no bounds check; callers pass lines whose exact length
// decode_line has already established. For a key line, take<32> at offset 10 (2 of algorithm, 8 of
// key id) reads bytes 10 to 41, the last of 42.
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

// Needs four lines: one that is ignored, the 74-byte signature line, the trusted comment and the
// 64-byte global signature. Format errors come before an unknown algorithm, so a text with both
// gives the encoding message.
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

// Signs-over-the-data check, given the signature and the key; 0 when it holds.
using DataCheck = std::function<int(const Signature&, const PublicKey&)>;

// Each stage returns at its first error, so a malformed key is reported even when the signature is
// malformed too. `check_data` runs only once the key ids agree and libsodium is initialised.
std::expected<std::string, std::string> verify(std::string_view pubkey_text, std::string_view signature_text,
                                               const DataCheck& check_data) {
  auto key = read_public_key(pubkey_text);
  if (!key) return std::unexpected(key.error());
  auto signature = read_signature(signature_text);
  if (!signature) return std::unexpected(signature.error());
  if (key->key_id != signature->key_id) return fail(kOtherKey);
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return fail(kVerificationFailed);
  if (check_data(*signature, *key) != 0) return fail(kVerificationFailed);

  // The global signature covers the 64 raw signature bytes followed directly by the comment
  // without its prefix; a 30-byte comment gives a 94-byte message. This ties the comment to this
  // one signature, so a comment edited or moved from another signature fails.
  std::string global_message(reinterpret_cast<const char*>(signature->signature.data()), kSignatureSize);
  global_message += signature->trusted_comment;
  if (crypto_sign_verify_detached(signature->global_signature.data(), bytes_of(global_message), global_message.size(),
                                  key->key.data()) != 0) {
    return fail(kVerificationFailed);
  }
  return std::move(signature->trusted_comment);
}

int check_digest(const Signature& signature, const PublicKey& key, const PackageDigest& digest) {
  return crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
}

// The field values of `key` in a trusted comment of tab- or space-separated `key:value` fields.
std::vector<std::string_view> field_values(std::string_view comment, std::string_view key) {
  // The returned views point into the caller's text and must not outlive it. In "version:1.2.0
  // platform:x" with key "version", the first field ends at 13 and its value starts at 8, giving
  // "1.2.0".
  std::vector<std::string_view> values;
  while (!comment.empty()) {
    const size_t end = std::min(comment.find_first_of(" \t"), comment.size());
    const std::string_view field = comment.substr(0, end);
    // The colon must follow the key directly, so "versions:2" is no match for "version"; the
    // length test keeps that index in range.
    if (field.starts_with(key) && field.size() > key.size() && field[key.size()] == ':') {
      values.push_back(field.substr(key.size() + 1));
    }
    // Steps over the separator too; the clamp covers the last field, which has none.
    comment.remove_prefix(std::min(end + 1, comment.size()));
  }
  return values;
}

// The semantic-version text of `text` (a leading "v" dropped), or `text` itself when it is none.
std::string normalised_version(std::string_view text) {
  auto version = Version::parse(strip_leading_v(text));
  return version ? version->to_string() : std::string(text);
}

}  // namespace

std::expected<std::string, std::string> verify_signature(std::string_view data, std::string_view pubkey_text,
                                                         std::string_view signature_text) {
  return verify(pubkey_text, signature_text, [&](const Signature& signature, const PublicKey& key) {
    // The signature's form decides what is checked: the data as it stands, or its unkeyed 64-byte
    // BLAKE2b hash.
    if (!signature.prehashed) {
      return crypto_sign_verify_detached(signature.signature.data(), bytes_of(data), data.size(), key.key.data());
    }
    PackageDigest digest;
    crypto_generichash(digest.data(), digest.size(), bytes_of(data), data.size(), nullptr, 0);
    return check_digest(signature, key, digest);
  });
}

std::expected<std::string, std::string> verify_package_file(const std::filesystem::path& file,
                                                            const PackageDigest& digest, std::string_view pubkey_text,
                                                            std::string_view signature_text) {
  return verify(pubkey_text, signature_text, [&](const Signature& signature, const PublicKey& key) {
    // The file is opened only for signatures over the whole data; for the other form the result
    // rests on `digest`, which the caller must have computed from this same file.
    if (signature.prehashed) return check_digest(signature, key, digest);
    const platform::MappedFile mapped(file);
    if (!mapped.ok()) return -1;
    return crypto_sign_verify_detached(signature.signature.data(), mapped.data(), mapped.size(), key.key.data());
  });
}

std::expected<void, std::string> check_signed_release(std::string_view trusted_comment,
                                                      const Version& offered_version,
                                                      std::string_view offered_platform, bool require_bound) {
  const auto versions = field_values(trusted_comment, "version");
  const auto platforms = field_values(trusted_comment, "platform");
  const std::string offered = offered_version.to_string();
  // Repeated fields must each match, so one right value cannot make up for a wrong one. An empty
  // list passes here and is left to the `require_bound` tests below.
  for (std::string_view signed_version : versions) {
    if (normalised_version(signed_version) != offered) {
      return std::unexpected("the signed version " + std::string(signed_version) +
                             " does not match the offered version " + offered);
    }
  }
  for (std::string_view signed_platform : platforms) {
    if (signed_platform != offered_platform) {
      return std::unexpected("the signed platform " + std::string(signed_platform) +
                             " does not match the offered platform " + std::string(offered_platform));
    }
  }
  // The reader may be the publisher, who needs to know how to sign instead.
  constexpr std::string_view kHow =
      " (sign the package with `tsy-release sign`, which names its version and platform, or build the program with "
      "TSY_REQUIRE_BOUND_SIGNATURES=OFF to accept plain minisign signatures)";
  if (require_bound && versions.empty()) return std::unexpected("the signature does not name the version" + std::string(kHow));
  if (require_bound && platforms.empty()) return std::unexpected("the signature does not name the platform" + std::string(kHow));
  return {};
}

}  // namespace tsy::update
