// The service's settings read in-process from a table of environments: the
// checked values and the first failure's text.

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "auth_server/oauth_config.hpp"
#include "auth_server/origin_checks.hpp"
#include "http/listen_address.hpp"

namespace kavro::auth_server {
namespace {

using Vars = std::map<std::string, std::string>;

// The returned function owns the table, so a temporary such as lookup(base()) is fine. A name
// missing from the table gives nullopt, which is distinct from a name present with an empty value;
// some cases below depend on that difference.
EnvLookup lookup(Vars vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// These two values are enough for read_oauth_config to succeed, so a case that adds one variable
// tests that variable alone.
Vars base() { return {{"MCP_OAUTH_CLIENT_ID", "client"}, {"MCP_OAUTH_CLIENT_SECRET", std::string(32, 's')}}; }

// Dereferenced without a check, so the literal must stay one that parses; the first row of the
// test below covers the same text.
http::ListenAddress default_listen() { return *http::parse_listen_address("127.0.0.1:7878"); }

TEST(ListenAddress, ParsesAddressesAndRefusesNames) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // text() of the result
  };
  // An address without a wanted text must be refused. Port 65536 is one above the largest 16-bit
  // port, 127.1 lacks two of its four parts, and 010 has a leading zero. IPv6 needs its brackets,
  // and its long form comes back shortened as [::1]. Port 0 is accepted.
  const Case cases[] = {
      {"127.0.0.1:7878", "127.0.0.1:7878"}, {"0.0.0.0:0", "0.0.0.0:0"},       {"[::1]:8080", "[::1]:8080"},
      {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"}, {"localhost:7878", std::nullopt}, {"127.0.0.1", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},    {"127.0.0.1:", std::nullopt},     {"127.1:80", std::nullopt},
      {"010.0.0.1:80", std::nullopt},       {"::1:80", std::nullopt},         {"[::1]80", std::nullopt},
      {"[::1]:+80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = http::parse_listen_address(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->text(), *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Every refusal carries the same text, whichever part of the address was wrong.
      EXPECT_EQ(got.error(), "invalid socket address syntax");
    }
  }
}

// With nothing else set, the public origin is built from the listen address and the issuer follows
// the public origin.
TEST(OAuthSettings, DefaultsWithOnlyTheClient) {
  auto cfg = read_oauth_config(default_listen(), lookup(base()));
  ASSERT_TRUE(cfg.has_value()) << cfg.error();
  EXPECT_EQ(cfg->public_origin, "http://127.0.0.1:7878");
  EXPECT_EQ(cfg->issuer, "http://127.0.0.1:7878");
  EXPECT_FALSE(cfg->redirect_allowed_hosts.has_value());
  EXPECT_FALSE(cfg->app_origin.has_value());
  EXPECT_EQ(cfg->tenant_brand, "KAVRO");
  EXPECT_TRUE(cfg->app_credential_modules.empty());
  // count() compares bare tick numbers, so giving the field another duration unit would break this
  // check even if the lifetime stayed the same.
  EXPECT_EQ(cfg->access_token_ttl.count(), 3600);
  EXPECT_EQ(cfg->refresh_token_ttl.count(), 2592000);

  // The brackets of an IPv6 address must survive in the origin, or the port could not be told from
  // the address.
  auto v6 = read_oauth_config(*http::parse_listen_address("[::1]:9000"), lookup(base()));
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->public_origin, "http://[::1]:9000");
}

TEST(OAuthSettings, ValuesAreReadAndCheckedInOrder) {
  struct Case {
    std::string name;
    Vars vars;               // on top of base()
    std::string want_error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"placeholder differing in case is accepted", {{"MCP_OAUTH_CLIENT_SECRET", "Change-me"}}, ""},
      {"empty client id is kept", {{"MCP_OAUTH_CLIENT_ID", ""}}, ""},
      {"short secret still starts", {{"MCP_OAUTH_CLIENT_SECRET", std::string(31, 's')}}, ""},
      {"upper-case scheme",
       {{"MCP_OAUTH_ISSUER", "HTTPS://auth.example"}},
       "MCP_OAUTH_ISSUER must be an http(s) origin without a path, query, or fragment"},
      {"upper-case host",
       {{"MCP_OAUTH_ISSUER", "https://Auth.example"}},
       "MCP_OAUTH_ISSUER must use its canonical origin form (lowercase scheme/host, no default port or trailing path)"},
      {"credentials in issuer",
       {{"MCP_OAUTH_ISSUER", "https://u:p@auth.example"}},
       "MCP_OAUTH_ISSUER must be an http(s) origin without a path, query, or fragment"},
      {"public origin host with capitals becomes a bad issuer",
       {{"KAVRO_PUBLIC_ORIGIN", "https://Pub.example"}},
       "MCP_OAUTH_ISSUER must use its canonical origin form (lowercase scheme/host, no default port or trailing path)"},
      {"issuer not UTF-8 falls back to the public origin", {{"MCP_OAUTH_ISSUER", "\xff"}}, ""},
      {"client id checked before the secret",
       {{"MCP_OAUTH_CLIENT_ID", "\xfe"}, {"MCP_OAUTH_CLIENT_SECRET", "change-me"}},
       "environment variable was not valid unicode: \"\\xFE\""},
      {"app origin on loopback over http", {{"MCP_APP_ORIGIN", "http://127.5.0.1:3000"}}, ""},
      {"app origin on localhost", {{"MCP_APP_ORIGIN", "http://localhost:3000"}}, ""},
      {"app origin on v6 loopback", {{"MCP_APP_ORIGIN", "http://[::1]:3000"}}, ""},
      {"app origin over http on a LAN address",
       {{"MCP_APP_ORIGIN", "http://192.168.1.2:3000"}},
       "MCP_APP_ORIGIN requires HTTPS except for loopback development"},
      {"https app with loopback http issuer",
       {{"MCP_APP_ORIGIN", "https://app.example"}, {"MCP_OAUTH_ISSUER", "http://127.0.0.1:7878"}},
       ""},
      {"empty credential module list",
       {{"MCP_APP_CREDENTIAL_MODULES", ""}},
       "invalid web app credential modules: invalid module address ``"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vars = base();
    // Assignment through the index replaces an entry of base(); insert would keep the old one and
    // the case would test nothing.
    for (const auto& [k, v] : c.vars) vars[k] = v;
    auto cfg = read_oauth_config(default_listen(), lookup(vars));
    if (c.want_error.empty()) {
      EXPECT_TRUE(cfg.has_value()) << cfg.error();
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error(), c.want_error);
    }
  }
}

TEST(OAuthSettings, OptionalValuesAreNormalised) {
  auto vars = base();
  vars["MCP_OAUTH_ISSUER"] = "  https://auth.example/  ";
  // The entries are trimmed and lower-cased, empty ones are dropped and IPv6 brackets removed.
  // Both spellings of app.example then fall together, which leaves two hosts out of four entries.
  vars["MCP_OAUTH_REDIRECT_ALLOWED_HOSTS"] = " App.Example ,,app.example, [::1] ";
  vars["KAVRO_TENANT_BRAND"] = "  Acme  ";
  vars["MCP_APP_CREDENTIAL_MODULES"] = "alpha, beta";
  // A path makes this origin count as unset, so the listen address is used. A capital in the host,
  // as in the table above, is an error instead.
  vars["KAVRO_PUBLIC_ORIGIN"] = "https://pub.example/path";
  auto cfg = read_oauth_config(default_listen(), lookup(vars));
  ASSERT_TRUE(cfg.has_value()) << cfg.error();
  EXPECT_EQ(cfg->issuer, "https://auth.example");
  EXPECT_EQ(cfg->public_origin, "http://127.0.0.1:7878") << "a public origin with a path counts as unset";
  ASSERT_TRUE(cfg->redirect_allowed_hosts.has_value());
  EXPECT_EQ(*cfg->redirect_allowed_hosts, (std::set<std::string>{"app.example", "::1"}));
  EXPECT_EQ(cfg->tenant_brand, "Acme");
  EXPECT_EQ(cfg->app_credential_modules, (std::vector<std::string>{"alpha", "beta"}));

  // A list of nothing but separators gives no value at all, not an empty set, so it reads the same
  // as an unset variable. A blank brand likewise returns to the default.
  vars["MCP_OAUTH_REDIRECT_ALLOWED_HOSTS"] = " , ,";
  vars["KAVRO_TENANT_BRAND"] = "   ";
  auto blank = read_oauth_config(default_listen(), lookup(vars));
  ASSERT_TRUE(blank.has_value());
  EXPECT_FALSE(blank->redirect_allowed_hosts.has_value());
  EXPECT_EQ(blank->tenant_brand, "KAVRO");
}

TEST(OAuthSettings, RawValuesAreQuotedReadably) {
  // The quote, the backslash and the newline are escaped. The lone byte ff is not valid UTF-8 and
  // is written as \xFF, while the valid pair c3 a9 passes through unchanged.
  EXPECT_EQ(quote_raw_value("a\"b\\c\n\xff\xc3\xa9"), "\"a\\\"b\\\\c\\n\\xFF\xc3\xa9\"");
}

}  // namespace
}  // namespace kavro::auth_server
