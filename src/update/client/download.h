// The package download: one GET whose body is kept in memory and reported chunk by chunk.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "update/client/update_client.h"

namespace tsy::update {

// The total announced by a Content-Length value: printable ASCII or tabs only, a plain
// unsigned decimal that fits 64 bits, optionally after one "+". Anything else: unknown.
std::optional<std::uint64_t> announced_total(std::optional<std::string_view> content_length);

// "`Download request failed with status: 503 Service Unavailable`"
std::string download_status_error(int status);

// Downloads `offer.download_url`, calling `on_chunk` before each chunk is appended and
// `on_complete` once the body has ended. Refuses a body that grows past its announced
// length or past `offer.max_package_size`. Blocks; runs the callbacks on the calling thread.
std::expected<std::string, std::string> download_package(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                                                         const CompletionCallback& on_complete);

}  // namespace tsy::update
