/*
 * Produces and reads minisign signature files for release packages. sign_file hashes the package
 * in pieces, signs the digest, then signs that signature together with the trusted comment, and
 * lays the results out as four lines. release_comment builds the tab-separated comment that goes
 * in, and trusted_comment_of takes it back out of the third line. Both signing and reading rely on
 * the same prefix constant, so the two sides agree on the layout.
 */
#include "release/signing.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "util/base64.h"
#include "util/path_text.h"
#include "util/semver.h"

namespace tsy::release {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::expected<std::array<unsigned char, crypto_generichash_BYTES_MAX>, std::string> digest_file(
    const std::filesystem::path& path) {
  // A file stream opens the path in its wide form on Windows.
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(path_text(path) + ": " + std::strerror(errno));
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buffer(1 << 16);
  // The last read usually comes up short and sets the fail bit, yet gcount() still reports bytes
  // to hash. A file of 100000 bytes gives 65536, then 34464 with the stream failed, then 0, which
  // ends the loop.
  while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || file.gcount() > 0) {
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                              static_cast<unsigned long long>(file.gcount()));
  }
  // The loop ends the same way at the end of the file and on a read error; without this test the
  // digest of a truncated read would be signed.
  if (file.bad()) return std::unexpected(path_text(path) + ": " + std::strerror(errno));
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

}  // namespace

std::expected<std::string, std::string> normalise_version(std::string_view text) {
  auto version = Version::parse(strip_leading_v(text));
  if (!version) return std::unexpected("invalid version \"" + std::string(text) + "\": " + version.error());
  return version->to_string();
}

std::expected<void, std::string> check_platform_key(std::string_view key) {
  // An empty key needs its own test, because find_first_not_of returns npos for it too.
  const bool valid = !key.empty() && key.find_first_not_of(
                                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789-_.") == std::string_view::npos;
  if (!valid) {
    return std::unexpected("invalid platform key \"" + std::string(key) +
                           "\": use letters, digits, '-', '_' and '.', as in linux-x86_64");
  }
  return {};
}

std::expected<std::string, std::string> release_comment(std::int64_t unix_seconds, std::string_view file_name,
                                                        std::string_view version, std::string_view platform) {
  // Tabs separate the fields and a line break ends the comment, so either one in the name could
  // pass for a further field or cut the comment short.
  if (file_name.find_first_of("\t\r\n") != std::string_view::npos) {
    return std::unexpected(std::string("the file name holds a tab or a line break"));
  }
  return "timestamp:" + std::to_string(unix_seconds) + "\tfile:" + std::string(file_name) +
         "\tversion:" + std::string(version) + "\tplatform:" + std::string(platform);
}

std::expected<std::string, std::string> sign_file(const KeyPair& keys, const std::filesystem::path& package,
                                                  std::string_view trusted_comment) {
  // A line break would push the rest of the comment onto the line where the global signature
  // belongs. Tabs are let through, since release_comment puts them between its fields.
  if (trusted_comment.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(std::string("the trusted comment holds a line break"));
  }
  auto digest = digest_file(package);
  if (!digest) return std::unexpected(digest.error());

  std::array<unsigned char, crypto_sign_BYTES> signature;
  crypto_sign_detached(signature.data(), nullptr, digest->data(), digest->size(), keys.secret_key.data());
  // Before base64 the line is the two marker bytes, the key id and the 64 signature bytes, in that
  // order. "ED" says that the signature covers the BLAKE2b digest and not the package itself.
  std::string signature_line = "ED";
  signature_line.append(reinterpret_cast<const char*>(keys.key_id.data()), keys.key_id.size());
  signature_line.append(reinterpret_cast<const char*>(signature.data()), signature.size());

  // The global signature covers the signature bytes and the trusted comment.
  std::string global_message(reinterpret_cast<const char*>(signature.data()), signature.size());
  global_message += trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global;
  crypto_sign_detached(global.data(), nullptr, bytes_of(global_message), global_message.size(),
                       keys.secret_key.data());

  return "untrusted comment: signature from minisign secret key\n" + base64_encode(signature_line) + "\n" +
         std::string(kTrustedPrefix) + std::string(trusted_comment) + "\n" +
         base64_encode(std::string_view(reinterpret_cast<const char*>(global.data()), global.size())) + "\n";
}

// Only extracts the text and checks no signature, so a caller that relies on the comment has to
// verify the file first, as check_entry does.
std::expected<std::string, std::string> trusted_comment_of(std::string_view signature_file) {
  for (int skip = 0; skip < 2; ++skip) {
    const size_t end = signature_file.find('\n');
    if (end == std::string_view::npos) return std::unexpected(std::string("not a minisign signature file"));
    signature_file.remove_prefix(end + 1);
  }
  // Without a final line break, find gives npos and substr takes everything that is left, so an
  // unterminated third line is still read. A trailing carriage return is dropped next, for files
  // with CRLF line ends.
  std::string_view line = signature_file.substr(0, signature_file.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.starts_with(kTrustedPrefix)) return std::unexpected(std::string("not a minisign signature file"));
  line.remove_prefix(kTrustedPrefix.size());
  return std::string(line);
}

}  // namespace tsy::release
