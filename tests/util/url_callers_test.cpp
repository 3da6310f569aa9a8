// What the backend supervisor and the update client rely on, and the parser's error texts.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/url.h"

namespace {

using namespace std::string_literals;

TEST(UrlCallers, AnnouncedAddresses) {
  struct Case {
    std::string_view input, href, host, port;
  };
  // An address without a path gains "/". Port 80 is the default for http, so it disappears from
  // href and host and port() is empty, not "80". Surrounding spaces and the newline are trimmed,
  // so a line of program output can be parsed as it was read.
  const Case cases[] = {
      {"http://127.0.0.1:43123/", "http://127.0.0.1:43123/", "127.0.0.1:43123", "43123"},
      {"http://127.0.0.1:43123", "http://127.0.0.1:43123/", "127.0.0.1:43123", "43123"},
      {"http://localhost:80/", "http://localhost/", "localhost", ""},
      {"http://[::1]:43123/", "http://[::1]:43123/", "[::1]:43123", "43123"},
      {"  http://127.0.0.1:5000/\n", "http://127.0.0.1:5000/", "127.0.0.1:5000", "5000"},
  };
  for (const auto& c : cases) {
    auto url = tsy::Url::parse(c.input);
    // Stops the test on failure, because the checks below dereference the result; the message
    // reads error() only when there is no URL.
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
    EXPECT_EQ(url->host(), c.host) << c.input;
    EXPECT_EQ(url->port(), c.port) << c.input;
    EXPECT_EQ(url->scheme(), "http") << c.input;
    EXPECT_EQ(url->origin(), "http://" + std::string(c.host)) << c.input;
  }
}

TEST(UrlCallers, EndpointTemplateBracesEncodedInPathKeptInQuery) {
  // The path encodes "{" as %7B and "}" as %7D, while query and fragment keep them. Code that
  // fills in the placeholders after parsing must therefore look for %7B%7Btarget%7D%7D in the path
  // but {{current_version}} in the query.
  auto url = tsy::Url::parse(
      "https://updates.example.invalid/updates/{{target}}-{{arch}}.json?v={{current_version}}#{x}");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->pathname(), "/updates/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D.json");
  EXPECT_EQ(url->search(), "?v={{current_version}}");
  EXPECT_EQ(url->hash(), "#{x}");
  EXPECT_EQ(url->href(),
            "https://updates.example.invalid/updates/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D.json"
            "?v={{current_version}}#{x}");
}

TEST(UrlCallers, ErrorMessages) {
  struct Case {
    std::string_view input, error;
  };
  const Case cases[] = {
      {"http://", "empty host"},
      {"https://user@/x", "empty host"},
      {"http://:80/", "empty host"},
      {"", "relative URL without a base"},
      {"127.0.0.1:43123", "relative URL without a base"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:8x/", "invalid port number"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"http://\xc2\xad/", "invalid international domain name"},  // maps to nothing
      {"http://a.\xef\xbf\xbd/", "invalid international domain name"},
      {"http://\xe2\x98\x83.\xef\xbc\x85/", "invalid domain character"},  // fullwidth %
      {"sc://a b/", "invalid host character"},
  };
  for (const auto& c : cases) {
    auto url = tsy::Url::parse(c.input);
    ASSERT_FALSE(url) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), c.error) << c.input;
  }
}

// Arbitrary bytes: invalid UTF-8 counts as U+FFFD, NUL is percent-encoded, and long
// inputs are handled in one pass.
TEST(UrlCallers, ArbitraryBytes) {
  // Owning strings, since some rows are built by concatenation and a view would outlive the
  // temporary; the s suffix keeps the bytes after a NUL.
  struct Case {
    std::string input, href;
  };
  const Case cases[] = {
      {"http://h/\xff?\xc3#\xe2\x82", "http://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD"},
      {"http://h/a\0b?c\0#\0x"s, "http://h/a%00b?c%00#%00x"},
      {"sc:\xc0\x80", "sc:%EF%BF%BD%EF%BF%BD"},
      {"http://h/" + std::string(100000, '/') + "x", "http://h/" + std::string(100000, '/') + "x"},
  };
  for (const auto& c : cases) {
    auto url = tsy::Url::parse(c.input);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->href(), c.href);
  }
  // In the host a NUL makes the parse fail, where path, query and fragment encode it as %00.
  EXPECT_FALSE(tsy::Url::parse("http://a\0b/"s));
  EXPECT_FALSE(tsy::Url::parse("http://h\xff/"));  // U+FFFD is not a valid label character

  std::string climbing = "http://h/";
  // Each round adds "a", removes it with "..", then goes up again with "%2e%2E", which also counts
  // as ".." and has nothing left to remove at the root. After 50000 rounds, 600000 bytes of input,
  // the path is still "/".
  for (int i = 0; i < 50000; ++i) climbing += "a/../%2e%2E/";
  auto url = tsy::Url::parse(climbing + "end");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->href(), "http://h/end");
}

}  // namespace
