// The proxy the user's system settings choose for one request, for the proxy settings that
// libcurl does not read itself: GNOME's (through GIO's proxy resolver) on Linux, WinHTTP's
// per-user settings (a fixed proxy and its bypass list, an automatic configuration script,
// auto-detection) on Windows. Proxies named in the environment come first (http.cpp).
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tsy::update {

// What the system's settings choose for `url`: a proxy URL as libcurl takes it
// ("http://host:port", "socks5h://host:port"), "" for a direct connection, or nullopt when
// they choose nothing libcurl can use, the lookup failed, took longer than `bound`, or
// `stop` was requested. Blocks; any thread may call.
std::optional<std::string> system_proxy(const std::string& url, std::chrono::milliseconds bound,
                                        std::stop_token stop);

// The proxy a WinHTTP proxy list chooses for a request to `scheme`://`host` ("http",
// "https"): `proxies` holds entries separated by ';' or blanks, each "host:port" (for every
// scheme) or "<scheme>=host:port" (a "socks=" entry for any scheme without one of its own);
// `bypass` holds host patterns with '*' wildcards, "<local>" for names without a dot.
// Returns the proxy URL, "" for a direct connection, or nullopt when the list has no entry
// for the scheme.
std::optional<std::string> listed_proxy(std::string_view scheme, std::string_view host, std::string_view proxies,
                                        std::string_view bypass);

}  // namespace tsy::update
