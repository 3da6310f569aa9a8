// Runs the parser over every case of the shared URL conformance data.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "util/url.h"

namespace {

using nlohmann::json;

// An unopened file is recorded as a non-fatal failure, because gtest's ASSERT macros cannot be
// used in a function that returns a value. The empty array then passes the is_array check but
// fails the size check at the end of the test.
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
  // A base that is absent or null leaves the optional empty, so the input is parsed with a null
  // base pointer and must stand on its own.
  if (test.contains("base") && test["base"].is_string()) {
    auto parsed = tsy::Url::parse(test["base"].get<std::string>());
    if (!parsed) return "base failed: " + parsed.error();
    base = std::move(*parsed);
  }
  auto url = tsy::Url::parse(input, base ? &*base : nullptr);
  // A case marked as a failure is settled here, before any component is read, since a refused URL
  // has none to compare.
  if (test.value("failure", false)) return url ? "expected failure, got " + url->href() : "";
  if (!url) return "unexpected failure: " + url.error();

  std::ostringstream diff;
  auto field = [&](const char* name, const std::string& actual) {
    // A component the case does not list is skipped, not treated as empty, so it cannot cause a
    // mismatch.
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
  json cases = load_cases();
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
  // Without this floor, an empty or shortened array would pass with few or no cases compared.
  EXPECT_GT(total, 800u) << "the conformance data looks truncated";
}

}  // namespace
