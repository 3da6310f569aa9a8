// A URL parser following the WHATWG URL Standard: parse with an optional base, serialise.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tsy {

// An immutable, parsed URL. Any thread may parse and read; values are plain data.
class Url {
 public:
  // Parses `input` (arbitrary bytes; invalid UTF-8 reads as U+FFFD) against `base` (when
  // given). Fails with a short message such as "empty host" or "invalid port number".
  static std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

  const std::string& href() const { return href_; }
  std::string protocol() const;  // "https:"
  std::string username() const;
  std::string password() const;
  std::string host() const;  // with ":port" when a port is set
  std::string hostname() const;
  std::string port() const;  // "" when default or absent
  std::string pathname() const;
  std::string search() const;  // "" or "?..."
  std::string hash() const;    // "" or "#..."
  std::string origin() const;
  const std::string& scheme() const { return scheme_; }

 private:
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised host; "" is the empty host
  std::optional<std::uint16_t> port_;
  // The serialised path: "/a/b" for a list of segments (each segment after one "/"), or
  // the opaque path itself when `opaque_path_` is set.
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;

  friend class UrlParser;
};

}  // namespace tsy
