// Runs the parser over every case of the shared URL conformance data.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "util/url.h"

namespace {

using nlohmann::json;

json load_cases() {
  std::ifstream file(TSY_URL_TEST_DATA);
  if (!file) {
    ADD_FAILURE() << "cannot open the URL conformance data " << TSY_URL_TEST_DATA;
    return json::array();
  }
  return json::parse(file);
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
  // Cases where libidn2's IDNA2008-based lookup disagrees with UTS #46 as the URL
  // Standard applies it; keyed by input (no base is involved in any of them).
  const std::map<std::string, std::string> known_exceptions = {};

  json cases = load_cases();
  ASSERT_TRUE(cases.is_array()) << "the URL conformance data is not a JSON array";
  size_t total = 0, passed = 0;
  std::set<std::string> exceptions_seen;
  for (const json& test : cases) {
    if (!test.is_object()) continue;  // comments
    ++total;
    const std::string input = test["input"];
    const std::string base = test.contains("base") && test["base"].is_string() ? test["base"].get<std::string>() : "";
    const std::string problem = check(test);
    const bool excepted = known_exceptions.contains(input);
    if (excepted) exceptions_seen.insert(input);
    if (problem.empty()) {
      ++passed;
      EXPECT_FALSE(excepted) << "listed as a known exception but now passes: " << json(input);
    } else {
      EXPECT_TRUE(excepted) << "input " << json(input) << " base " << json(base) << ": " << problem;
    }
  }
  for (const auto& [input, reason] : known_exceptions) {
    EXPECT_TRUE(exceptions_seen.contains(input)) << "known exception not in the data: " << json(input);
  }
  std::cout << "URL conformance: " << passed << " of " << total << " cases pass, " << known_exceptions.size()
            << " known exceptions\n";
  EXPECT_GT(total, 800u) << "the conformance data looks truncated";
}

}  // namespace
