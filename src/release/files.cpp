/*
 * Wraps the platform layer's file reading and replacing so that each error comes back as one line
 * beginning with the path. The local failure function builds that line for both, and callers can
 * print it as it is.
 */
#include "release/files.h"

#include <system_error>

#include "util/path_text.h"

namespace tsy::release {
namespace {

std::string failure(const std::filesystem::path& path, std::string_view reason) {
  return path_text(path) + ": " + std::string(reason);
}

}  // namespace

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path,
                                                        std::uint64_t max_size) {
  // A folder fails as what it is not, on every platform (Windows would say "access denied").
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return std::unexpected(failure(path, "not a regular file"));
  // The limit goes down with the read, and the size is compared again afterwards. The limit itself
  // is allowed: with 65536, a file of 65536 bytes passes the comparison and one of 65537 is
  // refused.
  auto bytes = platform::read_regular_file(path, static_cast<std::size_t>(max_size));
  if (!bytes) return std::unexpected(failure(path, bytes.error().text));
  if (bytes->size() > max_size) {
    return std::unexpected(failure(path, "larger than " + std::to_string(max_size) + " bytes"));
  }
  return std::move(*bytes);
}

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                              platform::FileAccess access) {
  if (auto written = platform::replace_file(path, bytes, access); !written) {
    return std::unexpected(failure(path, written.error()));
  }
  return {};
}

}  // namespace tsy::release
