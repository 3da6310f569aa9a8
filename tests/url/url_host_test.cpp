// Hosts: the IDNA processing around libidn2, IPv4 number forms, IPv6 compression.
#include <gtest/gtest.h>

#include <string_view>

#include "util/url.h"

namespace {

struct Case {
  std::string_view input, hostname;  // "" hostname: the parse must fail
};

void expect_hosts(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    auto url = tsy::Url::parse(c->input);
    if (c->hostname.empty()) {
      EXPECT_FALSE(url) << c->input << " parsed as " << url->href();
    } else {
      ASSERT_TRUE(url) << c->input << ": " << url.error();
      EXPECT_EQ(url->hostname(), c->hostname) << c->input;
    }
  }
}

TEST(UrlHost, InternationalDomainNames) {
  const Case cases[] = {
      {"http://\xe2\x98\x83.com/", "xn--n3h.com"},              // a symbol: valid in UTS #46
      {"http://Fa\xc3\x9f.de/", "xn--fa-hia.de"},               // sharp s kept (non-transitional)
      {"http://\xcf\x82.gr/", "xn--3xa.gr"},                    // final sigma kept
      {"http://\xef\xbd\x98\xe3\x80\x82\xef\xbd\x99/", "x.y"},  // full-width letters, ideographic stop
      {"http://a\xc2\xb7"
       "b/",
       "xn--ab-0ea"},                                  // middle dot: no IDNA2008 context rule
      {"http://EXAMPLE.xn--N3H/", "example.xn--n3h"},  // ASCII is only lower-cased
      {"http://\xd7\x90"
       "a/",
       ""},  // bidi rule: Hebrew then Latin
      {"http://a\xe2\x80\x8d"
       "b/",
       ""},                       // zero width joiner out of context
      {"http://\xcd\xb8/", ""},   // unassigned
      {"http://\xcc\x80x/", ""},  // leading combining mark
  };
  expect_hosts(std::begin(cases), std::end(cases));
}

TEST(UrlHost, NumbersAndAddresses) {
  const Case cases[] = {
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://0177.0.0.1/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://127.1./", "127.0.0.1"},
      {"http://0x/", "0.0.0.0"},
      {"http://1.2.3.4.5/", ""},
      {"http://09.1/", ""},
      {"http://example.123/", ""},
      {"http://123.example/", "123.example"},
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
      {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
      {"http://[1:2:3:4:5:6:7:8:9]/", ""},
      {"http://[::1.2.3]/", ""},
      {"sc://%41%zz/", "%41%zz"},  // opaque host: kept as written
  };
  expect_hosts(std::begin(cases), std::end(cases));
}

}  // namespace
