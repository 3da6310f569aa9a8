/*
 * Picks a proxy from a WinHTTP-style list by plain string work, without asking the system. The
 * list is searched first and the bypass patterns only afterwards, so a bypassed host still gives
 * nullopt, not "", when no entry serves the scheme.
 */
#include "update/client/system_proxy.h"

#include <algorithm>
#include <vector>

namespace tsy::update {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The entries of a WinHTTP list: separated by ';' or blanks, empty ones dropped.
std::vector<std::string_view> entries(std::string_view list) {
  std::vector<std::string_view> found;
  while (!list.empty()) {
    const auto end = list.find_first_of("; \t\r\n");
    // When no separator is left, `end` is npos and substr takes the whole rest.
    if (end != 0) found.push_back(list.substr(0, end));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return found;
}

// `text` matches `pattern`, whose '*' stands for any run of characters; case-insensitive.
bool matches(std::string_view pattern, std::string_view text) {
  // On a mismatch the latest '*' takes one more character and matching resumes after it. For "*b"
  // and "abb", the star first takes "a", then "ab" when text is left over, and the last "b"
  // matches.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && lower(pattern[p]) == lower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool bypassed(std::string_view scheme, std::string_view host, std::string_view bypass) {
  for (std::string_view pattern : entries(bypass)) {
    if (pattern == "<local>") {
      // The colon test keeps IPv6 addresses, which may have no dot either, from counting as local
      // names.
      if (host.find_first_of(".:") == std::string_view::npos) return true;
      continue;
    }
    // An entry may name the scheme it applies to: "https://*.example.com".
    if (const auto separator = pattern.find("://"); separator != std::string_view::npos) {
      if (!std::ranges::equal(pattern.substr(0, separator), scheme, {}, lower, lower)) continue;
      pattern.remove_prefix(separator + 3);
    }
    if (matches(pattern, host)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> listed_proxy(std::string_view scheme, std::string_view host, std::string_view proxies,
                                        std::string_view bypass) {
  std::optional<std::string_view> general, own, socks;
  for (std::string_view entry : entries(proxies)) {
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (!general) general = entry;
    } else if (entry.substr(0, equals) == scheme) {
      if (!own) own = entry.substr(equals + 1);
    } else if (entry.substr(0, equals) == "socks") {
      if (!socks) socks = entry.substr(equals + 1);
    }
  }
  std::string chosen;
  if (own || general) {
    chosen = std::string(own ? *own : *general);
    if (chosen.find("://") == std::string::npos) chosen = "http://" + chosen;
  } else if (socks) {
    chosen = "socks4://" + std::string(*socks);
  } else {
    return std::nullopt;
  }
  if (bypassed(scheme, host, bypass)) return "";
  return chosen;
}

}  // namespace tsy::update
