// One HTTP GET with libcurl, as both the feed check and the package download send it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/version.h"

namespace tsy::update {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Request settings shared by the check and the download.
struct HttpSettings {
  Headers headers;  // extra request headers
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  bool insecure_transport = false;  // allow http:// as well as https://, also in redirects
  // Bounds on the wait for the server. connect: TCP and TLS set-up; head: from the start
  // until the final response head has arrived whole (a head that trickles in a line at a
  // time ends too); stall: once the head is in, a body that brings no byte for this long
  // ends (only body bytes count); floor: once the head is in, a body that brings fewer than
  // floor_rate bytes per second over a floor_window ends (each window counted afresh);
  // total: the whole request (none when nullopt).
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds head_timeout{30'000};
  std::chrono::milliseconds stall_timeout{30'000};
  std::uint64_t floor_rate = 1024;
  std::chrono::milliseconds floor_window{60'000};
  std::optional<std::chrono::milliseconds> total_timeout;
};

// Why a request failed; callers branch on it, users read `text`.
enum class HttpErrorKind {
  Builder,   // the request could not be set up: "builder error"
  Send,      // nothing usable arrived: "error sending request for url (…): …"
  Redirect,  // "error following redirect for url (…): …"
  Body,      // the final head arrived, its body broke off: "request or response body error for url (…): …"
  Cancelled, // the stop token was triggered; text "cancelled"
};

struct HttpError {
  HttpErrorKind kind;
  std::string text;
};

// The status line and header fields of the final response (after followed redirects).
struct HttpHead {
  int status = 0;
  Headers headers;  // values as sent, without the leading blank(s) and the line end
  // First value of the field `name` (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpHandlers {
  // Called once when the final head has arrived; returning false ends the request
  // successfully without reading the body.
  std::function<bool(const HttpHead&)> on_head;
  // Called for every piece of the body in arrival order; an error text ends the request
  // and is returned unchanged (kind Body).
  std::function<std::optional<std::string>(std::string_view)> on_body;
};

// Sends GET to `url` with `settings.headers`, plus Accept: `accept` when they hold no
// Accept field. Blocks until the body has ended, a bound in `settings` runs out, or `stop`
// is requested (from any thread; the transfer then ends at once with kind Cancelled).
// Errors are the client's texts ("error sending request for url (…)", "error following
// redirect for url (…)", "request or response body error for url (…)", "builder error"),
// each followed by libcurl's reason or the bound that ran out ("the response head did not
// arrive within 30 s", "nothing arrived for 30 s", "the body arrived slower than 1024 bytes/s
// for 60 s"). The connection and any
// resolver thread are gone when the call returns.
// Any thread may call; calls share nothing.
std::expected<void, HttpError> http_get(const std::string& url, const HttpSettings& settings, std::string_view accept,
                                        const HttpHandlers& handlers, std::stop_token stop = {});

// "404 Not Found"; "<unknown status code>" stands in for a code without a standard phrase.
std::string status_text(int status);

// The User-Agent of every request: this client's own name and version.
inline const std::string kUserAgent = std::string("tsy-updater/") + kVersion;

}  // namespace tsy::update
