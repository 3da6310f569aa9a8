// Hosts: domain to ASCII around ICU, IPv4 number forms, IPv6 compression.
#include <gtest/gtest.h>

#include <string>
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
      {"http://EXAMPLE.COM/", "example.com"},          // ASCII is only lower-cased
      {"http://EXAMPLE.xn--N3H/", "example.xn--n3h"},  // ... and valid Punycode kept
      {"http://a.XN--N3H.b/", "a.xn--n3h.b"},          // in any label, in any case
      {"https://xn--a.pt/", ""},                       // broken Punycode fails
      {"https://xn--ab-j1t/", ""},                     // ... also with basic code points
      {"https://XN--A/", ""},                          // ... whatever its case
      {"http://xn--a.\xc3\x9f/", ""},                  // ... and beside a non-ASCII label
      {"https://a.xn--zca/", "a.xn--zca"},             // a Punycode sharp s
      {"https://xn--zca.xn--/", ""},                   // an empty Punycode label
      {"https://xn--xn--a--gua.pt/", ""},              // decodes to a label that starts "xn--"
      {"https://xn-a.b--c/", "xn-a.b--c"},             // not the prefix
      {"https://a\xe2\x80\xa0--/", "xn--a---kp0a"},    // hyphens in 3rd and 4th place are allowed
      {"https://-x.\xc3\x9f/", "-x.xn--zca"},          // so are leading and trailing hyphens
      {"https://\xe2\x89\xae/", "xn--gdh"},            // not-less-than: STD3 rules are off
      {"https://<%C2%AD\xcc\xb8/", "xn--gdh"},         // "<", soft hyphen, combining long solidus
      {"https://\xe1\xba\x9e.com/", "xn--zca.com"},    // capital sharp s maps to sharp s
      {"https://\xf0\x9c\xb3\x96\xf0\x9c\xb3\xaf\xf0\x9c\xb3\xb9\xe2\x81\xab.com/",
       "az9.com"},            // outlined letters and digits, an ignored format control: newer than ICU 72
      {"http://a%C3b/", ""},  // ill-formed UTF-8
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

// Twenty small roman numerals eight ("\xe2\x85\xb7", 3 bytes each) map to "viii" each: the
// ASCII result is longer than the UTF-8 input.
TEST(UrlHost, MappingMayLengthenTheName) {
  std::string input = "http://", hostname;
  for (int i = 0; i < 20; ++i) input += "\xe2\x85\xb7", hostname += "viii";
  auto url = tsy::Url::parse(input + "/");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->hostname(), hostname);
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
