/*
 * Fetches a package in one or more GET requests and hands each body chunk to a writer that stores
 * and hashes it. The head handler decides whether a response continues the file, starts it over or
 * fails the download, and the body handler applies the size limits. Both leave their findings in
 * locals of download_package(), which the loop reads after each request to return an error, resume
 * or finish. written is the offset the next Range asks for, so it grows only once the writer has
 * accepted a chunk.
 */
#include "update/client/download.h"

#include <algorithm>

#include "update/client/package_writer.h"

namespace tsy::update {
namespace {

// The first byte position of a Content-Range value "bytes <first>-<last>/<length>".
std::optional<std::uint64_t> content_range_start(const std::optional<std::string>& value) {
  if (!value || !value->starts_with("bytes ")) return std::nullopt;
  const std::string_view rest = std::string_view(*value).substr(6);
  return announced_total(rest.substr(0, rest.find('-')));
}

}  // namespace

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
    // Tests for overflow before it happens. After 1844674407370955161 a digit 5 still fits and
    // gives UINT64_MAX, while a 6 is refused.
    if (total > (UINT64_MAX - digit) / 10) return std::nullopt;
    total = total * 10 + digit;
  }
  return total;
}

std::string download_status_error(int status) {
  return "`Download request failed with status: " + status_text(status) + "`";
}

std::expected<DownloadedPackage, ClientError> download_package(const std::string& url, std::uint64_t max_size,
                                                               int fd, const HttpSettings& settings,
                                                               const ChunkCallback& on_chunk,
                                                               const CompletionCallback& on_complete,
                                                               std::stop_token stop) {
  const auto cancelled = [] { return std::unexpected(install_cancelled()); };
  const std::string body_error = "request or response body error for url (" + url + "): ";
  const auto failed_writing = [&](const PackageWriter::Failure& failure) {
    return failure.stopped ? cancelled()
                           : std::unexpected(ClientError{ClientErrorKind::Install, body_error + failure.text});
  };
  auto started = PackageWriter::start(fd);  // its thread is joined when this call returns
  if (!started) {
    return std::unexpected(ClientError{ClientErrorKind::Install, "the package cannot be written: " + started.error()});
  }
  PackageWriter& writer = **started;
  std::optional<PackageWriter::Failure> writer_failed;
  std::uint64_t written = 0;
  std::optional<std::uint64_t> total;     // announced by the response that started the body
  std::optional<std::string> validator;   // what a resumed request must still match

  for (int attempt = 0;; ++attempt) {
    const bool resuming = attempt > 0;
    HttpSettings request = settings;
    if (resuming) {
      // Offsets count from 0, so with 1000 bytes written "bytes=1000-" asks for the first byte
      // still lacking.
      request.headers.emplace_back("Range", "bytes=" + std::to_string(written) + "-");
      // The loop comes round again only with a validator, so it is set here. If the file has
      // changed on the server, If-Range makes it send the whole new one instead of a part that
      // would not fit.
      request.headers.emplace_back("If-Range", *validator);
    }
    std::optional<int> failed_status;
    bool refused = false;  // the body broke one of our rules: no resume
    const HttpHandlers handlers{
        .on_head = [&](const HttpHead& head) {
          // Only a part starting exactly at written may be appended. total and validator stay as
          // they were, because a 206 announces just the rest: 4000 when 1000 of 5000 bytes are
          // there.
          if (resuming && head.status == 206 && content_range_start(head.header("Content-Range")) == written) {
            return true;
          }
          // A first request accepts any 2xx. A resumed one accepts only a 200 here, so a 206 at
          // the wrong offset fails the download.
          if (head.status < 200 || head.status > 299 || (resuming && head.status != 200)) {
            failed_status = head.status;
            return false;
          }
          if (written > 0) {  // the whole body again: start over
            // The writer has to start over before written returns to 0, or the new body would
            // follow the old bytes.
            if (auto restarted = writer.restart(stop); !restarted) {
              writer_failed = restarted.error();
              return false;
            }
            written = 0;
          }
          total = announced_total(head.header("Content-Length"));
          validator = head.header("ETag");
          if (!validator) validator = head.header("Last-Modified");
          return true;
        },
        .on_body = [&](std::string_view chunk) -> std::optional<std::string> {
          // Set first and cleared only at the end, so every early return below counts as a
          // refusal.
          refused = true;
          // An endless or oversized body would otherwise fill the disk.
          if (total && chunk.size() > *total - std::min(*total, written)) {
            return body_error + "the body is longer than its announced " + std::to_string(*total) + " bytes";
          }
          // Subtracting from the limit cannot wrap round as adding to written could. With a
          // maximum of 100 and 90 written, a chunk of 10 passes and one of 11 is refused.
          if (chunk.size() > max_size - std::min(max_size, written)) {
            return body_error + "the package is larger than the maximum of " + std::to_string(max_size) +
                   " bytes";
          }
          on_chunk(chunk.size(), total);
          if (auto added = writer.add(chunk, stop); !added) {
            writer_failed = added.error();
            return body_error + added.error().text;
          }
          written += chunk.size();
          refused = false;
          return std::nullopt;
        },
    };
    auto sent = http_get(url, request, "application/octet-stream", handlers, stop);
    if (!sent && sent.error().kind == HttpErrorKind::Cancelled) return cancelled();
    // http_get reports success when on_head declines the body. This and the status must therefore
    // be tested before sent, or a failed restart or a 404 would pass for a finished download.
    if (writer_failed) return failed_writing(*writer_failed);
    if (failed_status) {
      return std::unexpected(ClientError{ClientErrorKind::Transfer, download_status_error(*failed_status)});
    }
    if (!sent) {
      const bool dropped = sent.error().kind == HttpErrorKind::Body && !refused;
      // attempt is 0 for the first request, so 0, 1 and 2 may go on: four requests at most.
      // Progress does not reset the count.
      if (dropped && validator && attempt < kMaxResumes) continue;
      return std::unexpected(ClientError{ClientErrorKind::Transfer, std::move(sent.error().text)});
    }
    break;
  }
  // The writer can still fail here, so completion is reported only after it has given the digest.
  const auto digest = writer.finish(stop);
  if (!digest) return failed_writing(digest.error());
  on_complete();
  return DownloadedPackage{.size = written, .digest = *digest};
}

}  // namespace tsy::update
