/*
 * Checks the rules an OAuth request has to pass: which client is calling, which scope it asks for,
 * whether its PKCE verifier fits, where it may be redirected, and whether its authorization code
 * can still be used. Client authentication runs against an offline state with one configured
 * client and three sealed registrations. The other rules need no such state; the code table is
 * handed its time by the caller, so expiry is tested without waiting.
 */
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "codec/base64.hpp"
#include "crypto/sha256.hpp"
#include "oauth/client_auth.hpp"
#include "oauth/code_table.hpp"
#include "oauth/request_rules.hpp"
#include "oauth_world.hpp"
#include "sealing/registered_client.hpp"

namespace kavro::oauth {
namespace {

// Builds a complete header value: id and secret joined by a colon, then encoded as base64.
std::string basic(std::string_view id, std::string_view secret) {
  return "Basic " + codec::base64_encode(std::string(id) + ":" + std::string(secret));
}

TEST(ClientAuthentication, AcceptsEachClientByItsOwnMethodOnly) {
  const auto state = test::offline_state();
  sealing::RegisteredClient confidential;
  confidential.issuer = state.issuer;
  // The registration carries a hash of the secret, never the secret itself, so the cases send
  // "client-s3cret" and the check has to hash what arrives.
  confidential.token_auth = sealing::RegisteredTokenAuth{"client_secret_post", crypto::sha256("client-s3cret")};
  const auto confidential_id = sealing::seal_registered_client(state.registration_key, confidential);
  sealing::RegisteredClient basic_client = confidential;
  // Differs from the first registration in the method alone, so the two show that a correct secret
  // sent the wrong way is refused.
  basic_client.token_auth->method = "client_secret_basic";
  const auto basic_id = sealing::seal_registered_client(state.registration_key, basic_client);
  sealing::RegisteredClient public_client;
  // With token_auth left unset this is a public client, one that has no secret to present.
  public_client.issuer = state.issuer;
  const auto public_id = sealing::seal_registered_client(state.registration_key, public_client);

  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::optional<std::string> id;
    std::optional<std::string> secret;
    bool public_grant;
    std::optional<std::string> want;
  };
  const std::optional<std::string> none;
  // The last two columns are whether the grant admits public clients and the id expected back. A
  // client without a secret passes only where public_grant is true, and a registered public client
  // that sends a secret fails even then. Credentials in both header and form, two headers, or two
  // different ids are refused as ambiguous, although each part would be correct.
  const Case cases[] = {
      {"configured, form", {}, "first-party", test::kTestSecret, false, "first-party"},
      {"configured, basic", {basic("first-party", test::kTestSecret)}, none, none, false, "first-party"},
      {"configured, wrong secret", {}, "first-party", "nope", false, none},
      {"configured public on a PKCE grant", {}, "first-party", none, true, "first-party"},
      {"configured public otherwise", {}, "first-party", none, false, none},
      {"basic and form secret", {basic("first-party", test::kTestSecret)}, none, test::kTestSecret, false, none},
      {"basic in lower case",
       {"basic " + codec::base64_encode(std::string(test::kTestClient) + ":" + test::kTestSecret)},
       none,
       none,
       false,
       none},
      {"basic twice",
       {basic("first-party", test::kTestSecret), basic("first-party", test::kTestSecret)},
       none,
       none,
       false,
       none},
      {"basic id differs from form id", {basic("first-party", test::kTestSecret)}, "other", none, false, none},
      {"registered post", {}, confidential_id, "client-s3cret", false, confidential_id},
      {"registered post, wrong secret", {}, confidential_id, "client-other", false, none},
      {"registered post via basic", {basic(confidential_id, "client-s3cret")}, none, none, false, none},
      {"registered basic", {basic(basic_id, "client-s3cret")}, none, none, false, basic_id},
      {"registered public", {}, public_id, none, true, public_id},
      {"registered public with a secret", {}, public_id, "x", true, none},
      {"registered public, no public grant", {}, public_id, none, false, none},
      {"unknown", {}, "stranger", none, true, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::HeaderMap h;
    // add, not set: a second value must stay beside the first, or the case with two headers would
    // test just one.
    for (const auto& v : c.headers) h.add("Authorization", v);
    ClientCredentials form;
    // The form fields stay unset when the case has none, since an absent secret and an empty one
    // are different input.
    if (c.id) form.client_id = *c.id;
    if (c.secret) form.client_secret = *c.secret;
    form.public_grant = c.public_grant;
    EXPECT_EQ(authenticate_client(state, h, form), c.want);
  }
}

TEST(RequestRules, ScopeNamesTheResource) {
  const std::string origin = "https://kavro.test/";
  EXPECT_TRUE(check_requested_scope(origin, std::nullopt));
  EXPECT_TRUE(check_requested_scope(origin, ""));
  EXPECT_TRUE(check_requested_scope(origin, " \t "));
  // offline_access is accepted beside the resource but, as the next line shows, not in its place.
  // One unknown word such as "admin" refuses the whole scope.
  EXPECT_TRUE(check_requested_scope(origin, "https://kavro.test/mcp offline_access"));
  EXPECT_FALSE(check_requested_scope(origin, "offline_access"));
  EXPECT_FALSE(check_requested_scope(origin, "https://kavro.test/mcp admin"));
}

TEST(RequestRules, PkceVerifierMatchesItsChallenge) {
  const std::string verifier(43, 'v');
  const auto digest = crypto::sha256(verifier);
  // The S256 challenge is the base64url form of the raw 32 digest bytes, not of their hexadecimal
  // text, hence the cast to characters.
  const std::string challenge =
      codec::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  const std::optional<std::string> s256 = "S256";
  EXPECT_TRUE(verify_pkce_s256(challenge, s256, verifier));
  EXPECT_FALSE(verify_pkce_s256(challenge, s256, std::nullopt));
  EXPECT_FALSE(verify_pkce_s256(challenge, std::string("plain"), verifier));
  // A verifier has 43 to 128 characters, so 42 and 129 are the nearest lengths outside. The "+"
  // two lines below makes up a valid length with a character that verifiers may not contain.
  EXPECT_FALSE(verify_pkce_s256(challenge, s256, std::string(42, 'v')));
  EXPECT_FALSE(verify_pkce_s256(challenge, s256, std::string(129, 'v')));
  EXPECT_FALSE(verify_pkce_s256(challenge, s256, std::string(42, 'v') + "+"));
  // With no challenge there is nothing to prove and the check passes, but a verifier sent without
  // a challenge is refused.
  EXPECT_TRUE(verify_pkce_s256(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_FALSE(verify_pkce_s256(std::nullopt, std::nullopt, verifier));
}

TEST(RequestRules, RedirectHosts) {
  // Unset means that no host list is configured, which is not the same as an empty list.
  const std::optional<std::set<std::string>> any;
  const std::optional<std::set<std::string>> listed = std::set<std::string>{"app.test"};
  struct Case {
    // A view, since one of the cases contains a zero byte at which a C string would end.
    std::string_view uri;
    bool open;
    bool with_list;
  };
  const Case cases[] = {
      {"https://anywhere.test/cb", true, false},
      {"https://App.test/cb", true, true},
      {"http://localhost:3000/cb", true, true},
      {"http://kid.localhost:17880/modules/kid/auth/callback", true, true},
      {"http://kid.localhost.example.test/cb", false, false},
      {"http://notlocalhost/cb", false, false},
      {"http://127.0.0.1:9/cb", true, true},
      {"http://192.168.1.2/cb", true, true},
      {"http://172.20.0.1/cb", true, true},
      {"http://172.32.0.1/cb", false, false},
      {"http://[::1]:9/cb", true, true},
      {"http://[fd00::1]/cb", true, true},
      {"http://127.1/cb", false, false},
      {"http://example.test/cb", false, false},
      {"javascript:alert(1)", false, false},
      {"custom://cb", false, false},
      // The parser would drop these bytes; the header would not.
      {"https://app.test/cb\r\nSet-Cookie: x=1", false, false},
      {"https://app.test/c\tb", false, false},
      {"http://127.0.0.1:9/cb\x7f", false, false},
      {std::string_view("http://127.0.0.1:9/cb\0x", 23), false, false},
      {"http://127.0.0.1:53682/cb#frag", false, false},
      {"https://app.test/cb#", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(redirect_host_allowed(c.uri, any), c.open);
    EXPECT_EQ(redirect_host_allowed(c.uri, listed), c.with_list);
  }
}

TEST(RequestRules, CookieNameAndChallenge) {
  // The name is derived from the origin, so services at different origins use different login
  // cookies.
  EXPECT_EQ(login_cookie_name("https://kavro.test"), "kavro-login-" + crypto::sha256_hex("https://kavro.test"));
  // The origin's final slash is dropped before the well-known path, and the resource path goes
  // behind that path, not in front of it.
  auto challenge = bearer_challenge_response("https://kavro.test/", "/mcp");
  EXPECT_EQ(challenge.status, 401);
  EXPECT_EQ(challenge.body, "");
  EXPECT_EQ(challenge.headers.get("www-authenticate"),
            R"(Bearer resource_metadata="https://kavro.test/.well-known/oauth-protected-resource/mcp", )"
            R"(scope="https://kavro.test/mcp")");
}

TEST(AuthorizationCodes, AreTakenOnceAndSweptWhenExpired) {
  AuthorizationCodeTable table;
  const auto now = std::chrono::steady_clock::now();
  AuthorizationCodeGrant live;
  live.client_id = "c";
  live.expires_at = now + kAuthorizationCodeLifetime;
  AuthorizationCodeGrant old = live;
  // The boundary case: a code whose expiry equals the time of the sweep already counts as expired,
  // so the sweep below removes one entry and leaves the live one.
  old.expires_at = now;
  table.insert("live", live);
  table.insert("old", old);
  EXPECT_EQ(table.remove_expired(now), 1u);
  auto taken = table.take("live");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->client_id, "c");
  // Taking a code removes it, so a second use finds nothing. With the expired one swept earlier,
  // the table is then empty.
  EXPECT_FALSE(table.take("live").has_value());
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace kavro::oauth
