#include "update/client/download.h"

#include <algorithm>

#include "update/client/http.h"

namespace tsy::update {

std::optional<std::uint64_t> announced_total(std::optional<std::string_view> content_length) {
  if (!content_length) return std::nullopt;
  std::string_view text = *content_length;
  const bool printable = std::ranges::all_of(text, [](char c) { return (c >= ' ' && c <= '~') || c == '\t'; });
  if (!printable) return std::nullopt;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t total = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (total > (UINT64_MAX - digit) / 10) return std::nullopt;
    total = total * 10 + digit;
  }
  return total;
}

std::string download_status_error(int status) {
  return "`Download request failed with status: " + status_text(status) + "`";
}

std::expected<std::string, std::string> download_package(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                                                         const CompletionCallback& on_complete) {
  const HttpSettings settings{.headers = offer.headers,
                              .accept_invalid_certs = offer.accept_invalid_certs,
                              .accept_invalid_hostnames = offer.accept_invalid_hostnames,
                              .insecure_transport = offer.insecure_transport};
  std::optional<int> failed_status;
  std::optional<std::uint64_t> total;
  std::string package;
  const std::string body_error = "request or response body error for url (" + offer.download_url + "): ";

  const HttpHandlers handlers{
      .on_head = [&](const HttpHead& head) {
        if (head.status < 200 || head.status > 299) {
          failed_status = head.status;
          return false;
        }
        total = announced_total(head.header("Content-Length"));
        // Reserved once so that a large package is not copied while it grows.
        package.reserve(std::min(total.value_or(0), offer.max_package_size));
        return true;
      },
      .on_body = [&](std::string_view chunk) -> std::optional<std::string> {
        // An endless or oversized body would otherwise exhaust memory.
        if (total && chunk.size() > *total - std::min<std::uint64_t>(*total, package.size())) {
          return body_error + "the body is longer than its announced " + std::to_string(*total) + " bytes";
        }
        if (chunk.size() > offer.max_package_size - std::min<std::uint64_t>(offer.max_package_size, package.size())) {
          return body_error + "the package is larger than the maximum of " + std::to_string(offer.max_package_size) +
                 " bytes";
        }
        on_chunk(chunk.size(), total);
        package.append(chunk);
        return std::nullopt;
      },
  };
  auto sent = http_get(offer.download_url, settings, "application/octet-stream", handlers);
  if (!sent) return std::unexpected(sent.error());
  if (failed_status) return std::unexpected(download_status_error(*failed_status));
  on_complete();
  return package;
}

}  // namespace tsy::update
