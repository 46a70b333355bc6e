// Dynamic client registration: every refusal with its reason and no-store,
// the two kinds of client, and the client id as the only record.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth_server/registration/register_client.hpp"
#include "crypto/sha256.hpp"
#include "json/reader.hpp"
#include "sealing/registered_client.hpp"

namespace kavro::auth_server::registration {
namespace {

// The issuer goes into the registrar's config and is passed again to open_registered_client, so
// both uses must keep the same string: a client id opens only under the issuer it was made for.
constexpr std::string_view kIssuer = "https://auth.example";
constexpr std::string_view kSecret = "a-test-secret-of-at-least-32-bytes-long";

Registrar registrar(std::optional<std::set<std::string>> hosts = std::nullopt) {
  OAuthConfig c;
  c.issuer = std::string(kIssuer);
  c.public_origin = "https://kavro.example";
  c.client_id = "first-party";
  c.client_secret = std::string(kSecret);
  c.redirect_allowed_hosts = std::move(hosts);
  return make_registrar(c);
}

// A body that does not parse is recorded as a failure and becomes a default value. ASSERT_TRUE
// cannot be used here, because it returns without a value and this function has to return one.
json::Value body_of(const http::Response& r) {
  auto doc = json::read(r.body);
  EXPECT_TRUE(doc.has_value()) << r.body;
  return doc ? *doc : json::Value();
}

// A missing member and one that is not a string both read as "<absent>". Two answers that both
// lack a member therefore compare equal, so the EXPECT_NE checks on ids and secrets below also
// fail when the member is missing from both.
std::string text_member(const json::Value& v, std::string_view name) {
  const auto* m = v.find(name);
  return m != nullptr && m->is_string() ? m->as_string() : std::string("<absent>");
}

// The order of the checks is part of the contract. The row "method before redirects" has a bad
// method and no redirects at all, and must be refused for the method.
TEST(Registration, EachRefusalNamesTheFirstFailingCheck) {
  struct Case {
    std::string name;
    std::string body;
    std::string reason;
    // The default lets a row leave the host list out. Only the unlisted-host row sets one, since
    // its address would otherwise be acceptable.
    std::optional<std::set<std::string>> hosts = std::nullopt;
  };
  // A valid redirect member, appended to rows that test something else, so that the redirects
  // cannot be the cause of the refusal.
  const std::string ok_uri = R"("redirect_uris":["https://client.example/cb"])";
  const std::vector<Case> cases{
      {"not JSON", "{", "malformed registration metadata"},
      {"not an object", "[]", "malformed registration metadata"},
      {"member of the wrong type", R"({"redirect_uris":"https://client.example/cb"})",
       "malformed registration metadata"},
      {"array item of the wrong type", R"({"redirect_uris":[1]})", "malformed registration metadata"},
      {"member given twice", R"({"client_name":"a","client_name":"b",)" + ok_uri + "}",
       "malformed registration metadata"},
      {"unknown method", R"({"token_endpoint_auth_method":"private_key_jwt",)" + ok_uri + "}",
       "unsupported token_endpoint_auth_method"},
      {"method before redirects", R"({"token_endpoint_auth_method":"x"})", "unsupported token_endpoint_auth_method"},
      {"no redirects", "{}", "redirect_uris is required"},
      {"only empty redirects", R"({"redirect_uris":["",""]})", "redirect_uris is required"},
      {"null redirects", R"({"redirect_uris":null})", "redirect_uris is required"},
      {"implicit grant", R"({"grant_types":["authorization_code","implicit"],)" + ok_uri + "}",
       "unsupported grant_type"},
      {"client credentials", R"({"grant_types":["client_credentials"],)" + ok_uri + "}", "unsupported grant_type"},
      {"token response", R"({"response_types":["token"],)" + ok_uri + "}", "unsupported response_type"},
      {"script scheme", R"j({"redirect_uris":["javascript:alert(1)"]})j", "invalid redirect_uri"},
      {"script scheme in capitals", R"j({"redirect_uris":["JavaScript://client.example/%0aalert(1)"]})j",
       "invalid redirect_uri"},
      {"data scheme", R"({"redirect_uris":["data:text/html,<script>alert(1)</script>"]})", "invalid redirect_uri"},
      {"vbscript scheme", R"j({"redirect_uris":["vbscript:msgbox(1)"]})j", "invalid redirect_uri"},
      {"file scheme", R"({"redirect_uris":["file:///etc/passwd"]})", "invalid redirect_uri"},
      {"a bad one among good ones", R"({"redirect_uris":["https://client.example/cb","data:,x"]})",
       "invalid redirect_uri"},
      {"http to a public host", R"({"redirect_uris":["http://client.example/cb"]})", "invalid redirect_uri"},
      {"line break and a header", R"({"redirect_uris":["https://a.example/cb\r\nSet-Cookie: x=1"]})",
       "invalid redirect_uri"},
      {"tab", R"({"redirect_uris":["https://a.example/c\tb"]})", "invalid redirect_uri"},
      {"nul", R"({"redirect_uris":["http://127.0.0.1:53682/cb\u0000"]})", "invalid redirect_uri"},
      {"fragment", R"({"redirect_uris":["http://127.0.0.1:53682/cb#frag"]})", "invalid redirect_uri"},
      {"empty fragment", R"({"redirect_uris":["https://a.example/cb#"]})", "invalid redirect_uri"},
      {"https to an unlisted host", R"({"redirect_uris":["https://other.example/cb"]})", "invalid redirect_uri",
       std::set<std::string>{"client.example"}},
      {"engine name with a capital", R"({"client_name":"kavro-engine:Docs",)" + ok_uri + "}",
       "engine client_name must be kavro-engine:<module id>"},
      {"bare engine prefix", R"({"client_name":"kavro-engine:",)" + ok_uri + "}",
       "engine client_name must be kavro-engine:<module id>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own registrar because the host list is part of the config.
    const auto r = register_client(registrar(c.hosts), c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.headers.get("cache-control").value_or(""), "no-store");
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
    // The whole body is compared, so an extra member, another member order or an escaped angle
    // bracket in <module id> would fail.
    EXPECT_EQ(r.body, R"({"error":"invalid_client_metadata","error_description":")" + c.reason + R"("})");
  }
}

// The request mixes values that must fall back or drop out: a null method becomes
// client_secret_basic, an empty grant_types becomes the two default grants, the empty redirect is
// removed and scope is not echoed.
TEST(Registration, ConfidentialClientByDefaultItsSecretOnlyAsADigestInTheId) {
  const auto reg = registrar(std::set<std::string>{"client.example"});
  const auto r = register_client(
      reg,
      R"({"client_name":"kavro-engine:docs","redirect_uris":["","https://client.example/cb","http://127.0.0.1:9/cb"],)"
      R"("grant_types":[],"response_types":["code"],"scope":"ignored","token_endpoint_auth_method":null})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.headers.get("cache-control").value_or(""), "no-store");
  const auto body = body_of(r);
  const auto id = text_member(body, "client_id");
  const auto secret = text_member(body, "client_secret");
  // The 50 characters include the 7 of the "client-" prefix, which leaves 43 for the part that
  // differs between clients.
  EXPECT_EQ(secret.size(), 50u);
  EXPECT_EQ(secret.rfind("client-", 0), 0u);
  // The id and secret change with each registration, so they are taken from the answer and spliced
  // in. Everything else, including member order, is fixed text.
  const std::string expected = R"({"client_id":")" + id +
                               R"(","token_endpoint_auth_method":"client_secret_basic","client_secret":")" + secret +
                               R"(","client_secret_expires_at":0,)"
                               R"("redirect_uris":["https://client.example/cb","http://127.0.0.1:9/cb"],)"
                               R"("grant_types":["authorization_code","refresh_token"],"response_types":["code"],)"
                               R"("client_name":"kavro-engine:docs"})";
  EXPECT_EQ(r.body, expected);

  // The record is recovered from the id with just the key and the issuer; no stored registration
  // is looked up.
  const auto record = sealing::open_registered_client(reg.key, kIssuer, id);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->redirect_uris, (std::vector<std::string>{"https://client.example/cb", "http://127.0.0.1:9/cb"}));
  EXPECT_EQ(record->client_name, "kavro-engine:docs");
  ASSERT_TRUE(record->token_auth.has_value());
  EXPECT_EQ(record->token_auth->method, "client_secret_basic");
  // The digest covers the full secret as the client receives it, prefix included.
  EXPECT_EQ(record->token_auth->secret_hash, crypto::sha256(secret));
  EXPECT_EQ(id.find(secret), std::string::npos);

  // The id opens under this issuer and secret only, and not once changed.
  EXPECT_FALSE(sealing::open_registered_client(reg.key, "https://other.example", id));
  EXPECT_FALSE(
      sealing::open_registered_client(sealing::registration_key("another-secret-of-32-bytes-or-more"), kIssuer, id));
  auto changed = id;
  // The replacement depends on the last character so that the id really changes: a final A becomes
  // B, and any other character becomes A.
  changed.back() = changed.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(sealing::open_registered_client(reg.key, kIssuer, changed));
}

TEST(Registration, PublicClientHasNoSecretAndTwoRegistrationsDiffer) {
  const auto reg = registrar();
  const std::string request = R"({"redirect_uris":["http://localhost:3000/cb"],"token_endpoint_auth_method":"none"})";
  const auto first = register_client(reg, request);
  const auto second = register_client(reg, request);
  ASSERT_EQ(first.status, 201) << first.body;
  const auto id = text_member(body_of(first), "client_id");
  // A public client's answer has neither client_secret nor client_secret_expires_at, and an
  // unnamed client gets no client_name member, not an empty one.
  EXPECT_EQ(first.body, R"({"client_id":")" + id +
                            R"(","token_endpoint_auth_method":"none","redirect_uris":["http://localhost:3000/cb"],)"
                            R"("grant_types":["authorization_code","refresh_token"],"response_types":["code"]})");
  const auto record = sealing::open_registered_client(reg.key, kIssuer, id);
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(record->token_auth.has_value());
  EXPECT_FALSE(record->client_name.has_value());
  // The same request sent twice still gives two ids, so an id cannot be worked out from the
  // metadata alone.
  EXPECT_NE(id, text_member(body_of(second), "client_id"));

  // client_secret_post also makes a confidential client, and two identical requests must each
  // receive a secret of their own.
  const auto post = register_client(
      reg, R"({"redirect_uris":["https://client.example/cb"],"token_endpoint_auth_method":"client_secret_post"})");
  const auto secret_a = text_member(body_of(post), "client_secret");
  const auto again = register_client(
      reg, R"({"redirect_uris":["https://client.example/cb"],"token_endpoint_auth_method":"client_secret_post"})");
  EXPECT_NE(secret_a, text_member(body_of(again), "client_secret"));
}

}  // namespace
}  // namespace kavro::auth_server::registration
