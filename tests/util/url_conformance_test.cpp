// Runs the parser over every case of the URL conformance data in url_data/ (README.md there
// says where it comes from).
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "util/url.h"

namespace {

using nlohmann::json;

// Cases this data predates: the URL Standard now decodes and validates every "xn--" label,
// also in a name of nothing but ASCII, and these must fail. What each label decodes to:
// "xn--" nothing; "xn--a" U+0080 and "xn--0" no code point at all; "xn--pokxncvks" circled
// numbers, which map to digits and so cannot be in a Punycode label; "xn--1ug" a zero width
// joiner and "xn--ab-j1t" a non-joiner, out of context; "xn--a-yoc" Arabic then Latin (the
// bidi rule); "xn--zn7c" U+FFFD; "xn--ls8h=" is no Punycode at all.
const std::set<std::string_view> kPunycodeNowValidated = {
    // urltestdata.json
    "http://a.b.c.xn--pokxncvks", "http://a.b.c.XN--pokxncvks", "http://a.b.c.Xn--pokxncvks",
    "http://10.0.0.xn--pokxncvks", "http://10.0.0.XN--pokxncvks", "http://10.0.0.xN--pokxncvks", "https://xn--/",
    "file://xn--/p",
    // toascii.json
    "xn--a", "xn--a.xn--zca", "xn--0.com", "xn--ls8h=", "xn--1ug.example", "xn--a-yoc", "xn--zn7c.com"};

json load_cases(const char* path) {
  std::ifstream file(path);
  if (!file) {
    ADD_FAILURE() << "cannot open the URL conformance data " << path;
    return json::array();
  }
  json cases = json::parse(file);
  size_t amended = 0;
  for (json& test : cases) {
    if (!test.is_object() || !kPunycodeNowValidated.contains(test["input"].get<std::string>())) continue;
    ++amended;
    if (test.contains("output")) {
      test["output"] = nullptr;
    } else {
      test = {{"input", test["input"]}, {"base", test.value("base", json())}, {"failure", true}};
    }
  }
  std::cout << path << ": " << amended << " cases amended to fail\n";
  return cases;
}

// Compares one case; returns "" when the parser agrees, else what differs.
std::string check(const json& test) {
  const std::string input = test["input"];
  std::optional<tsy::Url> base;
  if (test.contains("base") && test["base"].is_string()) {
    auto parsed = tsy::Url::parse(test["base"].get<std::string>());
    if (!parsed) return "base failed: " + parsed.error();
    base = std::move(*parsed);
  }
  auto url = tsy::Url::parse(input, base ? &*base : nullptr);
  if (test.value("failure", false)) return url ? "expected failure, got " + url->href() : "";
  if (!url) return "unexpected failure: " + url.error();

  std::ostringstream diff;
  auto field = [&](const char* name, const std::string& actual) {
    if (test.contains(name) && test[name].get<std::string>() != actual) {
      diff << name << ": got " << json(actual) << " want " << test[name] << "; ";
    }
  };
  field("href", url->href());
  field("protocol", url->protocol());
  field("username", url->username());
  field("password", url->password());
  field("host", url->host());
  field("hostname", url->hostname());
  field("port", url->port());
  field("pathname", url->pathname());
  field("search", url->search());
  field("hash", url->hash());
  field("origin", url->origin());
  return diff.str();
}

TEST(UrlConformance, AgreesWithEveryCase) {
  json cases = load_cases(TSY_URL_TEST_DATA);
  ASSERT_TRUE(cases.is_array()) << "the URL conformance data is not a JSON array";
  size_t total = 0, passed = 0;
  for (const json& test : cases) {
    if (!test.is_object()) continue;  // comments
    ++total;
    const std::string problem = check(test);
    if (problem.empty()) {
      ++passed;
    } else {
      ADD_FAILURE() << "input " << test["input"] << " base " << test.value("base", json()) << ": " << problem;
    }
  }
  std::cout << "URL conformance: " << passed << " of " << total << " cases pass\n";
  EXPECT_GT(total, 800u) << "the conformance data looks truncated";
}

// Each host name goes through a special scheme with and without a default port; the
// hostname must be `output`, or the parse must fail where `output` is null.
TEST(UrlConformance, DomainToAsciiAgreesWithEveryCase) {
  json cases = load_cases(TSY_URL_TOASCII_DATA);
  ASSERT_TRUE(cases.is_array()) << "the domain-to-ASCII data is not a JSON array";
  size_t total = 0, passed = 0;
  for (const json& test : cases) {
    if (!test.is_object()) continue;  // comments
    const std::string input = test["input"];
    for (std::string_view scheme : {"https://", "ftp://"}) {
      ++total;
      auto url = tsy::Url::parse(std::string(scheme) + input + "/x");
      std::string problem;
      if (test["output"].is_null()) {
        if (url) problem = "expected failure, got hostname " + json(url->hostname()).dump();
      } else if (!url) {
        problem = "unexpected failure: " + url.error();
      } else if (url->hostname() != test["output"].get<std::string>()) {
        problem = "hostname " + json(url->hostname()).dump() + " want " + test["output"].dump();
      }
      if (problem.empty()) {
        ++passed;
      } else {
        ADD_FAILURE() << scheme << " input " << test["input"] << ": " << problem;
      }
    }
  }
  std::cout << "Domain to ASCII: " << passed << " of " << total << " cases pass\n";
  EXPECT_GT(total, 150u) << "the domain-to-ASCII data looks truncated";
}

}  // namespace
