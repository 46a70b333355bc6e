/*
 * Checks the URL parser through tables of inputs and expected results, first for hosts alone and
 * then for whole URLs. In the host tables a missing expected value means that the parser must
 * refuse the input. Each row runs under a trace of its input, so a failure names the row it came
 * from.
 */
#include "url/url.hpp"

#include <gtest/gtest.h>

namespace kavro::url {
namespace {

// The last part fills all the bytes that are left, so in 127.1 the 1 stands for the low three
// bytes and gives 127.0.0.1. A single number covers all four: 2130706433 is 0x7f000001. 4294967295
// is the largest that fits in 32 bits, and one more is refused.
TEST(UrlHost, Ipv4InEveryNumericForm) {
  struct Case {
    std::string_view input;
    std::optional<std::string> want;
  };
  // A host whose last label is a number must be a valid address or fail; it never falls back to a
  // domain. That is why example.0x is refused while 0x1g, no number at all, stays a name. A bare
  // 0x counts as zero.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0x7f.0.0.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"127.0.1", "127.0.0.1"},
      {"127.0.0.1.", "127.0.0.1"},
      {"0x", "0.0.0.0"},
      {"4294967295", "255.255.255.255"},
      {"4294967296", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"09.1", std::nullopt},  // not octal, yet ends in a number
      {"1..2", std::nullopt},
      {"example.0x", std::nullopt},
      {"0x1g", "0x1g"},  // not a number: stays a domain
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto h = parse_host(c.input);
    if (!c.want) {
      EXPECT_FALSE(h.has_value());
      continue;
    }
    // ASSERT ends the test here, since the next line reads the value.
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->text, *c.want);
  }
}

// The longest run of zero groups shrinks to `::`, and of two equal runs the first does. In
// 1:0:0:2:0:0:0:3 the run of three wins over the run of two, and zeros standing alone are kept.
TEST(UrlHost, Ipv6) {
  struct Case {
    std::string_view input;
    std::optional<std::string> want;
  };
  // An embedded IPv4 tail becomes two hex groups: 192.168 is c0a8 and 0.1 is 1. The tail needs
  // exactly four decimal parts without leading zeros.
  const Case cases[] = {
      {"[::1]", "[::1]"},
      {"[0:0:0:0:0:0:0:1]", "[::1]"},
      {"[2001:DB8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]"},
      {"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
      {"[1:0:1:0:1:0:1:0]", "[1:0:1:0:1:0:1:0]"},
      {"[::ffff:192.168.0.1]", "[::ffff:c0a8:1]"},
      {"[::]", "[::]"},
      {"[1::2::3]", std::nullopt},
      {"[1:2:3:4:5:6:7:8:9]", std::nullopt},
      {"[::ffff:1.2.3]", std::nullopt},
      {"[::1.2.3.04]", std::nullopt},
      {"[12345::]", std::nullopt},
      {"[:1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto h = parse_host(c.input);
    if (!c.want) {
      EXPECT_FALSE(h.has_value());
      continue;
    }
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->text, *c.want);
    EXPECT_EQ(h->kind, HostKind::kIpv6);
  }
}

TEST(UrlHost, DomainsAndIdn) {
  struct Case {
    std::string_view input;
    std::optional<std::string> want;
  };
  // Percent-decoding comes before the check for forbidden characters, so a%2fb fails for the slash
  // it decodes to. Case is folded before the Punycode step, which gives both spellings of the
  // third and second rows one result.
  const Case cases[] = {
      {"Example.COM", "example.com"},
      {"b\xc3\xbc"
       "cher.example",
       "xn--bcher-kva.example"},
      {"B\xc3\x9c"
       "CHER.example",
       "xn--bcher-kva.example"},
      {"\xef\xbc\xa1"
       "bc",
       "abc"},  // full-width A
      {"a\xe3\x80\x82"
       "b",
       "a.b"},                                            // ideographic full stop separates labels
      {"\xe4\xbe\x8b\xe3\x81\x88.jp", "xn--r8jz45g.jp"},  // Japanese
      {"ex%41mple.com", "example.com"},                   // percent-decoded first
      {"exa mple", std::nullopt},
      {"a<b", std::nullopt},
      {"a%2fb", std::nullopt},
      {"xn--", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto h = parse_host(c.input);
    if (!c.want) {
      EXPECT_FALSE(h.has_value());
      continue;
    }
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->text, *c.want);
  }
}

// The href keeps credentials and the origin drops them. Both leave out a port that is the scheme's
// default, as 80 for http, but keep 8000 for ws.
TEST(UrlParse, SerialisationAndOrigin) {
  struct Case {
    std::string_view input;
    std::string href;
    std::string origin;
  };
  // Dot segments are resolved, also when percent-encoded: /a/./b/../c becomes /a/c. Backslashes
  // count as slashes for http. Schemes such as mailto, file and foo have the opaque origin,
  // written as null.
  const Case cases[] = {
      {"HTTP://Example.com:80/a/./b/../c?x=1 2#f g", "http://example.com/a/c?x=1%202#f%20g", "http://example.com"},
      {"https://u:p@h:443", "https://u:p@h/", "https://h"},
      {"http:\\\\h\\a\\b", "http://h/a/b", "http://h"},
      {"ws://h:8000/rpc", "ws://h:8000/rpc", "ws://h:8000"},
      {"http://h/%2e%2E/x", "http://h/x", "http://h"},
      {" \thttp://h/\n ", "http://h/", "http://h"},
      {"mailto:someone@example.com", "mailto:someone@example.com", "null"},
      {"file:///etc/hosts", "file:///etc/hosts", "null"},
      {"foo://host:5/p", "foo://host:5/p", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto u = parse(c.input);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->href(), c.href);
    EXPECT_EQ(u->origin(), c.origin);
  }
  // Among these are a port that is not a number, credentials with no host after them, a scheme
  // that starts with a digit and an IPv6 bracket left open.
  for (std::string_view bad : {"", "no-scheme", "http://", "http://h:x", "http://u@", "1http://h", "https://[::1"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(parse(bad).has_value());
  }
}

}  // namespace
}  // namespace kavro::url
