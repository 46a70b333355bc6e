/*
 * Checks the text rules for three kinds of configured value: an origin that is normalized, a
 * public web address joined with a path, and a comma-separated list of module names. The first and
 * last take their text as an argument, while the web address is read from process variables, which
 * EnvGuard restores. The two address rules differ in strictness: port 99999 is refused by
 * normalize_origin but passes public_web_url.
 */
#include "config/public_origin.hpp"

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "module/app_credential_modules.hpp"

namespace kavro::config {
namespace {

TEST(NormalizeOrigin, Table) {
  struct Case {
    std::string_view input;
    std::optional<std::string> want;
  };
  // Only outer spaces and trailing slashes are removed; capitals in the host, a written port 80
  // and a Unicode host stay as they are. The literal with \xbc is split because a hex escape takes
  // in every hex digit after it, and the c of "cher" is one.
  const Case cases[] = {
      {"  https://Example.COM:8443//  ", "https://Example.COM:8443"},
      {"http://127.0.0.1:7878", "http://127.0.0.1:7878"},
      {"http://[::1]:80/", "http://[::1]:80"},
      {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      {"https://b\xc3\xbc"
       "cher.example",
       "https://b\xc3\xbc"
       "cher.example"},
      {"https://0x7f.1", "https://0x7f.1"},  // IPv4 in hex parses
      {"https://example.com/path", std::nullopt},
      {"https://user@example.com", std::nullopt},
      {"https://:pw@example.com", std::nullopt},
      {"https://example.com?q", std::nullopt},
      {"https://example.com#f", std::nullopt},
      {"HTTPS://example.com", std::nullopt},
      {"https://", std::nullopt},
      {"https:///", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"wss://example.com", std::nullopt},
      {"https://exa\\mple.com", std::nullopt},
      {"https://example.com\t", std::nullopt},  // the control test runs before trimming
      {"https://exa mple.com", std::nullopt},
      {"https://256.0.0.1", std::nullopt},  // ends in a number, so it must be IPv4
      {"https://example.com:99999", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://xn--a.example", std::nullopt},  // not valid Punycode
      {"", std::nullopt},
      {"///", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(normalize_origin(c.input), c.want);
  }
}

TEST(PublicWebUrl, PrefersTheWebUrlUnlessBlank) {
  test::EnvGuard env;
  env.set("KAVRO_PUBLIC_WEB_URL", "   ");
  env.set("KAVRO_PUBLIC_ORIGIN", "http://127.0.0.1:8080/");
  // The origin's trailing slash goes before the path is added, otherwise the result would hold
  // //app.
  EXPECT_EQ(public_web_url("/app"), "http://127.0.0.1:8080/app");
  EXPECT_EQ(public_origin(), "http://127.0.0.1:8080");

  // KAVRO_PUBLIC_ORIGIN still holds a good value here, so a web URL that is refused does not fall
  // back to it; only a blank or unset one does.
  env.set("KAVRO_PUBLIC_WEB_URL", " https://web.example/base// ");
  EXPECT_EQ(public_web_url("/x"), std::nullopt);  // a path in the authority is refused

  env.unset("KAVRO_PUBLIC_WEB_URL");
  env.unset("KAVRO_PUBLIC_ORIGIN");
  EXPECT_EQ(public_web_url("/app"), std::nullopt);
  EXPECT_EQ(public_origin(), std::nullopt);
}

TEST(PublicWebUrl, AuthorityRules) {
  test::EnvGuard env;
  // A web URL left in the environment would win over the origin that the cases set.
  env.unset("KAVRO_PUBLIC_WEB_URL");
  struct Case {
    std::string origin;
    bool accepted;
  };
  // The length limit counts what follows the scheme: 253 bytes pass and 254 do not.
  const Case cases[] = {
      {"http://" + std::string(253, 'a'), true},
      {"http://" + std::string(254, 'a'), false},
      {"http://user@host", false},
      {"http://ho st", false},
      {"http://ho\xc2\xa0st", false},  // no-break space is Unicode white space
      {"http://ho\xc2\x85st", false},  // a C1 control
      {"http://h\\st", false},
      {"HTTP://host", false},
      {"ws://host", false},
      {"http://", false},
      {"http://host:99999", true},  // character rules only: no URL parsing here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    env.set("KAVRO_PUBLIC_ORIGIN", c.origin);
    EXPECT_EQ(public_web_url("/p").has_value(), c.accepted);
  }
}

TEST(AppCredentialModules, Table) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
    std::string error;  // the start-up message when refused
  };
  // A name starts with a lower-case letter or digit and may go on with hyphens and underscores.
  // Pieces are trimmed one by one, and order and duplicates are kept. An empty piece is an error,
  // so "docs," fails at its end. The first bad piece is the one reported: "ok, bad one ,Later"
  // names `bad one`, although `Later` is refused too.
  const Case cases[] = {
      {" docs , notes ", {"docs", "notes"}, ""},
      {"docs,docs", {"docs", "docs"}, ""},
      {"9docs,my-docs_2", {"9docs", "my-docs_2"}, ""},
      {"\xe2\x80\x83"
       "docs\xc2\xa0",
       {"docs"},
       ""},  // Unicode white space trims
      {std::string(64, 'a'), {std::string(64, 'a')}, ""},
      {"", {}, "invalid module address ``"},
      {"docs,", {}, "invalid module address ``"},
      {"docs,,notes", {}, "invalid module address ``"},
      {"Docs", {}, "invalid module address `Docs`"},
      {"-docs", {}, "invalid module address `-docs`"},
      {"_docs", {}, "invalid module address `_docs`"},
      {"docs;notes", {}, "invalid module address `docs;notes`"},
      {"ok, bad one ,Later", {}, "invalid module address `bad one`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto got = module::parse_app_credential_modules(c.input);
    // An empty error text marks a case that must parse.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ("invalid web app credential modules: " + got.error().text(),
                "invalid web app credential modules: " + c.error);
    }
  }
  // One byte over the longest name accepted in the table.
  EXPECT_FALSE(module::parse_app_credential_modules(std::string(65, 'a')).has_value());
}

}  // namespace
}  // namespace kavro::config
