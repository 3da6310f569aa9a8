// The package download: one GET (resumed with Range after a dropped connection) whose body
// is written to a file and hashed as it arrives, and reported chunk by chunk.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "update/client/http.h"
#include "update/client/signature.h"
#include "update/client/update_client.h"

namespace tsy::update {

// The total announced by a Content-Length value: printable ASCII or tabs only, a plain
// unsigned decimal that fits 64 bits, optionally after one "+". Anything else: unknown.
std::optional<std::uint64_t> announced_total(std::optional<std::string_view> content_length);

// "`Download request failed with status: 503 Service Unavailable`"
std::string download_status_error(int status);

// How often a dropped connection is resumed before the download fails.
inline constexpr int kMaxResumes = 3;

struct DownloadedPackage {
  std::uint64_t size = 0;
  PackageDigest digest{};  // BLAKE2b-512 of the whole body
};

// Downloads `url` into `fd` (an empty file open for writing; the caller owns
// it and removes it on failure), calling `on_chunk` before each chunk is written and
// `on_complete` once the body has ended. Refuses a body that grows past its announced
// length or past `max_size` bytes. A connection that drops in the body is resumed
// up to kMaxResumes times with "Range" and "If-Range" (the ETag, else Last-Modified; no
// resume without one): a 206 that continues the file appends, a 200 starts over.
// `settings` carries the client's transport settings and the bounds. Blocks; runs the
// callbacks on the calling thread; `stop` ends it at once (kind Cancelled). The body is
// written and hashed on a thread of the call's own (PackageWriter), joined before it returns;
// a file that refuses it fails the download with kind Install.
std::expected<DownloadedPackage, ClientError> download_package(const std::string& url, std::uint64_t max_size,
                                                               int fd, const HttpSettings& settings,
                                                               const ChunkCallback& on_chunk,
                                                               const CompletionCallback& on_complete,
                                                               std::stop_token stop = {});

}  // namespace tsy::update
