// Runs the host parser over every case of Unicode's UTS #46 conformance data in url_data/
// (IdnaTestV2.txt; README.md there says where it comes from), with the options URLs use.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/url_host.h"

namespace {

// The statuses of checks URLs leave out: CheckHyphens (V2, V3), UseSTD3ASCIIRules (U1) and
// VerifyDnsLength (A4_1, A4_2).
const std::set<std::string_view> kOptionsOff = {"V2", "V3", "U1", "A4_1", "A4_2"};

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

void append_utf8(std::string& out, char32_t c) {
  char bytes[U8_MAX_LENGTH];
  std::int32_t size = 0;
  U8_APPEND_UNSAFE(bytes, size, static_cast<UChar32>(c));
  out.append(bytes, static_cast<size_t>(size));
}

// A column's text with \uXXXX and \x{XXXX} replaced; "" stands for the empty string.
// Nothing when an escape names a surrogate, which UTF-8 cannot hold.
std::optional<std::string> unescape(std::string_view column) {
  if (column == "\"\"") return "";
  std::string out;
  for (size_t i = 0; i < column.size(); ++i) {
    const bool short_form = column.substr(i).starts_with("\\u");
    if (!short_form && !column.substr(i).starts_with("\\x{")) {
      out += column[i];
      continue;
    }
    const size_t start = i + (short_form ? 2 : 3);
    const size_t end = short_form ? start + 4 : column.find('}', start);
    const char32_t c =
        static_cast<char32_t>(std::stoul(std::string(column.substr(start, end - start)), nullptr, 16));
    if (c >= 0xD800 && c <= 0xDFFF) return std::nullopt;
    append_utf8(out, c);
    i = short_form ? end - 1 : end;
  }
  return out;
}

// The statuses of "[B1, V6]" that URLs check.
std::vector<std::string> checked_statuses(std::string_view column) {
  std::vector<std::string> out;
  column = trim(column);
  if (column.size() < 2) return out;
  for (auto part : std::views::split(column.substr(1, column.size() - 2), ',')) {
    std::string_view status = trim(std::string_view(part.begin(), part.end()));
    if (!status.empty() && !kOptionsOff.contains(status)) out.emplace_back(status);
  }
  return out;
}

bool forbidden_in_domain(unsigned char c) {
  return c <= 0x20 || c == 0x7F ||
         std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether the host parser hands `domain` on as an IPv4 address: its last label (a trailing
// dot aside) is decimal digits or "0x" and hexadecimal digits.
bool ends_in_number(std::string_view domain) {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  std::string_view last = domain.substr(domain.rfind('.') + 1);
  if (last.empty()) return false;
  if (std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; })) return true;
  return (last.starts_with("0x") || last.starts_with("0X")) &&
         std::ranges::all_of(last.substr(2),
                             [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Whether `text` holds a character the linked ICU's Unicode version has not assigned: UTS
// #46 refuses it as disallowed until the tables know it.
bool has_unassigned(std::string_view text) {
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (c >= 0 && u_charType(c) == U_UNASSIGNED) return true;
  }
  return false;
}

struct Case {
  int line;
  std::string source;
  std::optional<std::string> ascii;  // nothing: the parse must fail
};

// The cases of the file, with toAsciiN's result and statuses (Transitional_Processing off,
// as URLs have it) turned into what the host parser must give. Cases the file cannot
// state for URLs are counted in `skipped`: a surrogate, and results that go on to the
// IPv4 parser; those it accepts with characters newer than the linked ICU, in `newer`.
std::vector<Case> load_cases(const char* path, size_t& skipped, size_t& newer) {
  std::ifstream file(path);
  std::vector<Case> cases;
  if (!file) {
    ADD_FAILURE() << "cannot open the UTS #46 conformance data " << path;
    return cases;
  }
  std::string text;
  for (int line = 1; std::getline(file, text); ++line) {
    std::string_view row = text;
    row = row.substr(0, row.find('#'));
    if (trim(row).empty()) continue;
    std::vector<std::string_view> columns;
    for (auto part : std::views::split(row, ';'))
      columns.push_back(trim(std::string_view(part.begin(), part.end())));
    if (columns.size() < 5) {
      ADD_FAILURE() << path << ":" << line << ": fewer than 5 columns";
      continue;
    }
    // Blank columns take the value of an earlier one, as the file's header says.
    const auto source = unescape(columns[0]);
    const auto to_unicode = columns[1].empty() ? source : unescape(columns[1]);
    const auto to_ascii = columns[3].empty() ? to_unicode : unescape(columns[3]);
    const auto statuses = checked_statuses(columns[4].empty() ? columns[2] : columns[4]);
    if (!source || !to_ascii || (statuses.empty() && ends_in_number(*to_ascii))) {
      ++skipped;
      continue;
    }
    // URLs refuse an empty domain and a forbidden domain code point, which UTS #46 with
    // UseSTD3ASCIIRules off lets through.
    const bool fails = !statuses.empty() || to_ascii->empty() ||
                       std::ranges::any_of(*to_ascii, [](char c) { return forbidden_in_domain(c); });
    // A character newer than the linked ICU, typed or in Punycode, is refused where the
    // data accepts it.
    const bool too_new = has_unassigned(*source) || (to_unicode && has_unassigned(*to_unicode));
    if (!fails && too_new) ++newer;
    cases.push_back({line, *source, fails || too_new ? std::nullopt : to_ascii});
  }
  return cases;
}

TEST(IdnaConformance, AgreesWithEveryCase) {
  size_t skipped = 0, newer = 0;
  const std::vector<Case> cases = load_cases(TSY_IDNA_TEST_DATA, skipped, newer);
  size_t passed = 0;
  for (const Case& c : cases) {
    auto host = tsy::url_detail::parse_host(c.source, false);
    if (!c.ascii && host && !host->empty()) {
      ADD_FAILURE() << "line " << c.line << ": expected failure, got " << *host;
    } else if (c.ascii && !host) {
      ADD_FAILURE() << "line " << c.line << ": expected " << *c.ascii << ", failed: " << host.error();
    } else if (c.ascii && *host != *c.ascii) {
      ADD_FAILURE() << "line " << c.line << ": got " << *host << " want " << *c.ascii;
    } else {
      ++passed;
    }
  }
  std::cout << "UTS #46 conformance (Unicode " << U_UNICODE_VERSION << "'s characters): " << passed << " of "
            << cases.size() << " cases pass, " << newer << " of them refused for characters newer than that, "
            << skipped << " skipped\n";
  EXPECT_GT(cases.size(), 6000u) << "the UTS #46 conformance data looks truncated";
}

}  // namespace
