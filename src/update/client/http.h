// One HTTP GET with libcurl, as both the feed check and the package download send it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tsy::update {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Request settings shared by the check and the download.
struct HttpSettings {
  Headers headers;  // extra request headers
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  bool insecure_transport = false;  // allow http:// as well as https://, also in redirects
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
  // and is returned unchanged.
  std::function<std::optional<std::string>(std::string_view)> on_body;
};

// Sends GET to `url` with `settings.headers`, plus Accept: `accept` when they hold no
// Accept field. Blocks until the body has ended; there is no overall time limit.
// Errors are the client's texts ("error sending request for url (…)", "error following
// redirect for url (…)", "request or response body error for url (…)", "builder error"),
// each followed by libcurl's reason.
// Any thread may call; calls share nothing.
std::expected<void, std::string> http_get(const std::string& url, const HttpSettings& settings,
                                          std::string_view accept, const HttpHandlers& handlers);

// "404 Not Found"; "<unknown status code>" stands in for a code without a standard phrase.
std::string status_text(int status);

// The User-Agent of every request: this client's own name and version.
inline constexpr std::string_view kUserAgent = "tsy-updater/0.1.0";  // NUL-terminated

}  // namespace tsy::update
