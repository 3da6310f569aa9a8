#include "update/client/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stop_token>

#include "platform/folders.h"
#include "update/client/ca_file.h"
#include "update/client/system_proxy.h"
#include "util/c_handle.h"
#include "util/stoppable_wait.h"

namespace tsy::update {
namespace {

using CurlHandle = CHandle<CURL, curl_easy_cleanup>;
using MultiHandle = CHandle<CURLM, curl_multi_cleanup>;

// Keeps an easy handle in a multi handle for one scope.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy), ok_(curl_multi_add_handle(multi, easy) == CURLM_OK) {}
  ~Attached() {
    if (ok_) curl_multi_remove_handle(multi_, easy_);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  bool ok() const { return ok_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool ok_;
};

using HeaderList = CHandle<curl_slist, curl_slist_free_all>;

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// libcurl's global set-up is not thread-safe; the first request does it once.
bool curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

// What the callbacks see of one transfer.
struct Transfer {
  const HttpHandlers* handlers = nullptr;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_arrival;  // of a body byte, or of the head's end
  std::chrono::steady_clock::time_point window_start;  // of the speed floor's current window
  std::uint64_t window_bytes = 0;                      // body bytes in that window
  HttpHead head;
  bool head_done = false;       // the final head has been handed to on_head
  bool stopped_at_head = false; // on_head declined the body
  std::optional<std::string> body_error;
  std::uint64_t body_bytes = 0;  // of the final response
};

std::string_view trim_line_end(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Called by libcurl once per header line of every response, including interim (1xx)
// responses and redirects it follows; only the final head reaches on_head.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer.head_done) return length;  // trailers
  const std::string_view line = trim_line_end({data, length});
  if (line.starts_with("HTTP/")) {
    transfer.head = {};
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int status = 0;
      for (char c : line.substr(space + 1, 3)) status = status * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
      transfer.head.status = status;
    }
    return length;
  }
  if (line.empty()) {
    const int status = transfer.head.status;
    const bool interim = status / 100 == 1;
    const bool followed = status / 100 == 3 && transfer.head.header("Location").has_value();
    if (interim || followed) return length;
    transfer.head_done = true;
    transfer.last_arrival = transfer.window_start = std::chrono::steady_clock::now();  // the body's wait starts
    if (!transfer.handlers->on_head(transfer.head)) {
      transfer.stopped_at_head = true;
      return 0;
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') return length;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  transfer.head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return length;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!transfer.head_done) return length;  // body of a response that is not the final one
  transfer.last_arrival = std::chrono::steady_clock::now();
  transfer.window_bytes += length;
  transfer.body_bytes += length;
  if (auto error = transfer.handlers->on_body({data, length})) {
    transfer.body_error = std::move(error);
    return 0;
  }
  return length;
}

std::string describe(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  return count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}

std::unexpected<HttpError> builder_error() { return std::unexpected(HttpError{HttpErrorKind::Builder, "builder error"}); }

// The variables libcurl reads to choose a proxy. When one is set, the system's settings are
// not asked: the environment keeps its precedence, as for the curl tool.
bool proxy_in_environment(const platform::EnvLookup& env) {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    if (const auto value = env(name); value && !value->empty()) return true;
  }
  return false;
}

// The final response's body has no length and no chunks: the connection's close ends it.
bool ends_at_close(CURL* h, const HttpHead& head) {
  long version = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  const bool http1 = version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1;
  return http1 && length < 0 && !head.header("Transfer-Encoding") && head.status != 204 && head.status != 304;
}

// The bytes a body that broke off lacks of the length its head announced.
std::optional<std::uint64_t> missing_bytes(CURL* h, const Transfer& transfer) {
  curl_off_t length = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (!transfer.head_done || length < 0 || transfer.head.header("Transfer-Encoding")) return std::nullopt;
  const auto announced = static_cast<std::uint64_t>(length);
  if (transfer.body_bytes >= announced) return std::nullopt;
  return announced - transfer.body_bytes;
}

// libcurl's receive buffer: larger pieces mean fewer writes and hash updates per package.
constexpr long kReceiveBufferSize = 256 * 1024;

// How often the transfer loop looks at the head bound and the stall rule while nothing happens.
std::chrono::milliseconds poll_interval(const HttpSettings& settings) {
  return std::clamp(std::min(settings.head_timeout, settings.stall_timeout) / 4, std::chrono::milliseconds(10),
                    std::chrono::milliseconds(1000));
}

// Why the transfer must end now: its head is late, or its body has stalled or crawls below
// the floor. Starts the floor's next window when one has passed.
std::optional<std::string> overdue(Transfer& transfer, const HttpSettings& settings) {
  const auto now = std::chrono::steady_clock::now();
  if (!transfer.head_done) {
    if (now - transfer.started < settings.head_timeout) return std::nullopt;
    return "the response head did not arrive within " + describe(settings.head_timeout);
  }
  if (now - transfer.last_arrival >= settings.stall_timeout) {
    return "nothing arrived for " + describe(settings.stall_timeout);
  }
  if (now - transfer.window_start < settings.floor_window) return std::nullopt;
  // A body that trickles never stalls; without a floor it could take days.
  const auto window_ms = static_cast<std::uint64_t>(settings.floor_window.count());
  if (transfer.window_bytes * 1000 < settings.floor_rate * window_ms) {
    return "the body arrived slower than " + std::to_string(settings.floor_rate) + " bytes/s for " +
           describe(settings.floor_window);
  }
  transfer.window_start = now;
  transfer.window_bytes = 0;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> HttpHead::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (iequals(field, name)) return value;
  }
  return std::nullopt;
}

std::expected<void, HttpError> http_get(const std::string& url, const HttpSettings& settings, std::string_view accept,
                                        const HttpHandlers& handlers, std::stop_token stop) {
  if (!curl_ready()) return builder_error();
  CurlHandle curl(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  if (!curl || !multi) return builder_error();

  HeaderList header_list;
  bool has_accept = false;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (grown == nullptr) return false;
    header_list.release();
    header_list.reset(grown);
    return true;
  };
  for (const auto& [name, value] : settings.headers) {
    has_accept = has_accept || iequals(name, "Accept");
    // "Name;" is libcurl's way of sending a field with an empty value.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) return builder_error();
  }
  if (!has_accept && !add_header("Accept: " + std::string(accept))) return builder_error();

  Transfer transfer;
  transfer.handlers = &handlers;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const char* protocols = settings.insecure_transport ? "http,https" : "https";
  CURL* h = curl.get();
  bool built = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent.c_str()) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get()) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, settings.accept_invalid_certs ? 0L : 1L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, settings.accept_invalid_hostnames ? 0L : 2L) == CURLE_OK &&
               // Where the revocation servers cannot be reached (behind many proxies), Schannel
               // would refuse every certificate; browsers check revocation so, best-effort.
               // OpenSSL checks none and ignores the flag.
               curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT)) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT)) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK &&
               // A proxy's answer to CONNECT is no head of the server's.
               curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_data) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count())) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.value_or(std::chrono::milliseconds(0)).count())) == CURLE_OK;
  // Trust settings from the environment, looked up as the curl tool does (libcurl reads none
  // of them itself), as UTF-8 on every platform.
  const auto env = platform::process_env();
  std::optional<std::string> bundle = env("CURL_CA_BUNDLE");
  if (!bundle) bundle = env("SSL_CERT_FILE");
  if (bundle) built = built && use_ca_file(h, *bundle) == CURLE_OK;
  // A folder of CAs where the TLS library reads one (OpenSSL); Schannel reads none.
  if (const auto dir = env("SSL_CERT_DIR")) {
    const CURLcode set = curl_easy_setopt(h, CURLOPT_CAPATH, dir->c_str());
    built = built && (set == CURLE_OK || set == CURLE_NOT_BUILT_IN);
  }
  if (!proxy_in_environment(env)) {
    // "" turns libcurl's own proxy choice off: the system asked for a direct connection.
    if (const auto proxy = system_proxy(url, settings.connect_timeout, stop)) {
      built = built && curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str()) == CURLE_OK;
    }
  }
  if (!built) return builder_error();

  // The transfer loop: libcurl works until it has nothing to do, then the loop sleeps until
  // the socket is ready or the next look at the stop and the bounds (no stop callback: see
  // util/stoppable_wait.h).
  CURLcode result = CURLE_OK;
  std::optional<std::string> stall_reason;
  bool cancelled = false;
  {
    Attached attached(multi.get(), h);
    if (!attached.ok()) return builder_error();
    const int interval = static_cast<int>(std::min(poll_interval(settings), kStopCheckInterval).count());
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return builder_error();
      if (running == 0) {
        int queued = 0;
        const CURLMsg* message = curl_multi_info_read(multi.get(), &queued);
        result = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result : CURLE_FAILED_INIT;
        break;
      }
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      if ((stall_reason = overdue(transfer, settings))) break;
      if (curl_multi_poll(multi.get(), nullptr, 0, interval, nullptr) != CURLM_OK) return builder_error();
    }
  }  // the connection closes here

  if (cancelled) return std::unexpected(HttpError{HttpErrorKind::Cancelled, "cancelled"});
  if (!stall_reason) {
    if (result == CURLE_OK && transfer.head_done) return {};
    if (result == CURLE_WRITE_ERROR && transfer.stopped_at_head) return {};
    if (result == CURLE_WRITE_ERROR && transfer.body_error) {
      return std::unexpected(HttpError{HttpErrorKind::Body, *transfer.body_error});
    }
    // Schannel fails a connection that closes without TLS's close_notify with no text of its
    // own (errors of the socket carry one), and Wine's never sees the close_notify. A body
    // that only the close ends is complete then, as HTTP/1.1 has it; a cut one cannot be told
    // apart by anyone, and the signature or the feed's parse refuses it.
    if (result == CURLE_RECV_ERROR && error_buffer[0] == '\0' && transfer.head_done && ends_at_close(h, transfer.head)) {
      return {};
    }
  }

  long redirects = 0;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  HttpError error{HttpErrorKind::Send, "error sending request"};
  if (!stall_reason && (result == CURLE_TOO_MANY_REDIRECTS || (result == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0))) {
    error = {HttpErrorKind::Redirect, "error following redirect"};
  } else if (transfer.head_done) {
    error = {HttpErrorKind::Body, "request or response body error"};
  }
  // libcurl's own text for a body cut short of its length, which Schannel's error replaces.
  const auto missing = result == CURLE_RECV_ERROR || result == CURLE_PARTIAL_FILE ? missing_bytes(h, transfer)
                                                                                  : std::nullopt;
  const std::string reason =
      stall_reason              ? *stall_reason
      : missing                 ? "transfer closed with " + std::to_string(*missing) + " bytes remaining to read"
      : error_buffer[0] != '\0' ? error_buffer
      : result != CURLE_OK      ? curl_easy_strerror(result)
                                : "the response ended before its head";
  error.text += " for url (" + url + "): " + reason;
  return std::unexpected(std::move(error));
}

std::string status_text(int status) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const auto found = std::ranges::find(kReasons, status, &std::pair<int, std::string_view>::first);
  const std::string_view reason = found != std::end(kReasons) ? found->second : "<unknown status code>";
  return std::to_string(status) + " " + std::string(reason);
}

}  // namespace tsy::update
