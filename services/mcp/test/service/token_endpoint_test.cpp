// The token and revocation endpoints against the database front: every
// refusal with its status, error and no-store headers, a code good for one
// exchange, refresh, and revocation ending a refresh token.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth_server/code_sweep.hpp"
#include "auth_server/handlers/revoke.hpp"
#include "auth_server/handlers/token.hpp"
#include "auth_world.hpp"
#include "http/router.hpp"
#include "json/reader.hpp"
#include "oauth/code_table.hpp"
#include "oauth/resource.hpp"
#include "oauth/token_issue.hpp"
#include "run_awaitable.hpp"

namespace kavro::auth_server {
namespace {

constexpr std::string_view kRedirect = "http://127.0.0.1:9/cb";
// A verifier and base64url(SHA-256(verifier)).
constexpr std::string_view kVerifier = "kavro-test-verifier-0123456789-abcdefghijkl";
constexpr std::string_view kChallenge = "qYEBWxplieYVJxImLliwInSpUDiVUAlIUUPLBwM9CMU";

struct Call {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string content_type = "application/x-www-form-urlencoded";
};

http::Response post(const http::Router& router, std::string_view path, const Call& call) {
  http::HeaderMap headers;
  if (!call.content_type.empty()) headers.add("content-type", call.content_type);
  for (const auto& [k, v] : call.headers) headers.add(k, v);
  http::Request request("POST", std::string(path), std::move(headers), http::string_body(call.body));
  return test::run(router.handle(request));
}

std::string member(const http::Response& r, std::string_view name) {
  auto doc = json::read(r.body);
  if (!doc) return "<not JSON: " + r.body + ">";
  const auto* m = doc->find(name);
  return m != nullptr && m->is_string() ? m->as_string() : std::string("<absent>");
}

class TokenEndpoint : public ::testing::Test {
 protected:
  TokenEndpoint() : state(std::make_shared<oauth::AuthorizationState>(test::auth_state())) {
    auth_server::handlers::add_token_route(router, state);
    auth_server::handlers::add_revoke_route(router, state);
  }

  std::string issue_code(const sealing::UserSession& session, bool with_challenge = true,
                         std::string client_id = test::kAuthClient) {
    static int next = 0;
    const auto code = "code-" + std::to_string(++next);
    const auto address = oauth::mcp_resource_address(state->public_origin);
    oauth::AuthorizationCodeGrant grant{session,
                                        std::move(client_id),
                                        std::string(kRedirect),
                                        address,
                                        address,
                                        with_challenge ? std::optional<std::string>(kChallenge) : std::nullopt,
                                        with_challenge ? std::optional<std::string>("S256") : std::nullopt,
                                        std::chrono::steady_clock::now() + oauth::kAuthorizationCodeLifetime};
    state->codes->insert(code, std::move(grant));
    return code;
  }

  std::string exchange_body(std::string_view code) {
    return "grant_type=authorization_code&client_id=first-party&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&code=" +
           std::string(code) + "&code_verifier=" + std::string(kVerifier);
  }

  std::shared_ptr<oauth::AuthorizationState> state;
  http::Router router;
};

void expect_no_store(const http::Response& r) {
  EXPECT_EQ(r.headers.get("cache-control"), std::optional<std::string_view>("no-store"));
  EXPECT_EQ(r.headers.get("pragma"), std::optional<std::string_view>("no-cache"));
}

TEST_F(TokenEndpoint, EveryRefusalHasItsStatusErrorAndNoStoreHeaders) {
  const auto session = test::signed_in_person("refusals");
  const std::string basic_good = "Basic Zmlyc3QtcGFydHk6YS10ZXN0LXNlY3JldC1vZi1hdC1sZWFzdC0zMi1ieXRlcy1sb25n";
  const std::string secret = "client_id=first-party&client_secret=a-test-secret-of-at-least-32-bytes-long";
  const std::string address = "https%3A%2F%2Fkavro.test%2Fmcp";
  struct Case {
    std::string name;
    std::function<Call()> call;
    int status;
    std::string error;
    std::string description;
  };
  const std::vector<Case> cases{
      {"unknown client", [] { return Call{"grant_type=authorization_code&client_id=nobody"}; }, 401, "invalid_client",
       "Invalid OAuth client"},
      {"wrong secret", [] { return Call{"grant_type=authorization_code&client_id=first-party&client_secret=x"}; }, 401,
       "invalid_client", "Invalid OAuth client"},
      {"first-party client without secret and without verifier",
       [] { return Call{"grant_type=authorization_code&client_id=first-party&code=x&redirect_uri=y"}; }, 401,
       "invalid_client", "Invalid OAuth client"},
      {"basic header together with a form secret",
       [&] {
         return Call{"grant_type=refresh_token&client_secret=x", {{"authorization", basic_good}}};
       },
       401, "invalid_client", "Invalid OAuth client"},
      {"basic scheme in lower case",
       [&] {
         return Call{"grant_type=refresh_token", {{"authorization", "b" + basic_good.substr(1)}}};
       },
       401, "invalid_client", "Invalid OAuth client"},
      {"basic header twice",
       [&] {
         return Call{"grant_type=refresh_token", {{"authorization", basic_good}, {"authorization", basic_good}}};
       },
       401, "invalid_client", "Invalid OAuth client"},
      {"basic header naming another client than the form",
       [&] {
         return Call{"grant_type=refresh_token&client_id=other", {{"authorization", basic_good}}};
       },
       401, "invalid_client", "Invalid OAuth client"},
      {"bad client before an unsupported grant", [] { return Call{"grant_type=password&client_id=nobody"}; }, 401,
       "invalid_client", "Invalid OAuth client"},
      {"unsupported grant", [&] { return Call{"grant_type=password&" + secret}; }, 400, "unsupported_grant_type",
       "Unsupported grant_type"},
      {"foreign resource", [&] { return Call{"grant_type=refresh_token&resource=https%3A%2F%2Fevil.test&" + secret}; },
       400, "invalid_target", "Invalid resource"},
      {"resource before scope",
       [&] { return Call{"grant_type=x&resource=https%3A%2F%2Fevil.test&scope=offline_access&" + secret}; }, 400,
       "invalid_target", "Invalid resource"},
      {"offline_access alone", [&] { return Call{"grant_type=refresh_token&scope=offline_access&" + secret}; }, 400,
       "invalid_scope", "Invalid scope"},
      {"missing code", [&] { return Call{"grant_type=authorization_code&redirect_uri=y&" + secret}; }, 400,
       "invalid_request", "Missing code"},
      {"missing redirect", [&] { return Call{"grant_type=authorization_code&code=x&" + secret}; }, 400,
       "invalid_request", "Missing redirect_uri"},
      {"unknown code", [&] { return Call{"grant_type=authorization_code&code=nope&redirect_uri=y&" + secret}; }, 400,
       "invalid_grant", "Invalid code"},
      {"code sent to another redirect",
       [&] {
         return Call{
             "grant_type=authorization_code&client_id=first-party&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb%2F"
             "&code_verifier=" +
             std::string(kVerifier) + "&code=" + issue_code(session)};
       },
       400, "invalid_grant", "Invalid code"},
      {"code of another client", [&] { return Call{exchange_body(issue_code(session, true, "someone-else"))}; }, 400,
       "invalid_grant", "Invalid code"},
      {"wrong verifier",
       [&] {
         auto body = exchange_body(issue_code(session));
         body.back() = body.back() == 'A' ? 'B' : 'A';
         return Call{body};
       },
       400, "invalid_grant", "Invalid PKCE verifier"},
      {"verifier for a code without challenge", [&] { return Call{exchange_body(issue_code(session, false))}; }, 400,
       "invalid_grant", "Invalid PKCE verifier"},
      {"missing refresh token", [&] { return Call{"grant_type=refresh_token&" + secret}; }, 400, "invalid_request",
       "Missing refresh_token"},
      {"refresh token that does not open",
       [&] { return Call{"grant_type=refresh_token&refresh_token=kavro-rt.nonsense&" + secret}; }, 400, "invalid_grant",
       "Invalid or expired refresh_token"},
      {"access token as refresh token",
       [&] {
         const auto pair = oauth::issue_token_pair(*state, session, test::kAuthClient);
         return Call{"grant_type=refresh_token&client_id=first-party&refresh_token=" + pair.access_token};
       },
       400, "invalid_grant", "Invalid or expired refresh_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = post(router, "/token", c.call());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(member(r, "error"), c.error);
    EXPECT_EQ(member(r, "error_description"), c.description);
    EXPECT_EQ(r.headers.get("content-type"), std::optional<std::string_view>("application/json"));
    EXPECT_FALSE(r.headers.get("www-authenticate").has_value());
    expect_no_store(r);
  }
}

TEST_F(TokenEndpoint, TheFormReaderRefusesBeforeTheHandlerWithoutNoStore) {
  struct Case {
    std::string name;
    Call call;
    int status;
    std::string body;
  };
  const std::vector<Case> cases{
      {"json body", Call{"{}", {}, "application/json"}, 415,
       "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
      {"no content type", Call{"grant_type=x", {}, ""}, 415,
       "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
      {"missing grant_type", Call{"code=x"}, 422, "Failed to deserialize form body: missing field `grant_type`"},
      {"a field twice", Call{"grant_type=authorization_code&token=a&code=a&token=b&code=b"}, 422,
       "Failed to deserialize form body: duplicate field `"},
  };
  for (const auto& path : {"/token", "/revoke"}) {
    for (const auto& c : cases) {
      if (std::string_view(path) == "/revoke" && c.name == "missing grant_type") continue;
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      const auto r = post(router, path, c.call);
      EXPECT_EQ(r.status, c.status);
      EXPECT_TRUE(r.body.starts_with(c.body)) << r.body;
      EXPECT_FALSE(r.headers.get("cache-control").has_value());
    }
  }
  // A content type with parameters and capitals is still a form; an
  // unknown key is ignored.
  const auto r =
      post(router, "/token", Call{"grant_type=x&colour=blue", {}, "Application/X-WWW-Form-Urlencoded; charset=UTF-8"});
  EXPECT_EQ(r.status, 401);
}

TEST_F(TokenEndpoint, ACodeIsExchangedOnceAndTheRefreshTokenRotates) {
  const auto session = test::signed_in_person("exchange");
  const auto code = issue_code(session);
  const auto first =
      post(router, "/token", Call{exchange_body(code) + "&scope=https%3A%2F%2Fkavro.test%2Fmcp+offline_access"});
  ASSERT_EQ(first.status, 200) << first.body;
  expect_no_store(first);
  EXPECT_EQ(member(first, "token_type"), "Bearer");
  EXPECT_EQ(member(first, "scope"), "https://kavro.test/mcp");
  EXPECT_TRUE(member(first, "access_token").starts_with("kavro-at."));
  const auto refresh = member(first, "refresh_token");
  ASSERT_TRUE(refresh.starts_with("kavro-rt."));

  const auto again = post(router, "/token", Call{exchange_body(code)});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(member(again, "error_description"), "Invalid code");

  // A failed exchange destroys the code as well.
  const auto second = issue_code(session);
  auto bad = exchange_body(second);
  bad.back() = bad.back() == 'l' ? 'm' : 'l';
  EXPECT_EQ(member(post(router, "/token", Call{bad}), "error_description"), "Invalid PKCE verifier");
  EXPECT_EQ(member(post(router, "/token", Call{exchange_body(second)}), "error_description"), "Invalid code");

  const auto rotated =
      post(router, "/token", Call{"grant_type=refresh_token&client_id=first-party&refresh_token=" + refresh});
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_NE(member(rotated, "refresh_token"), refresh);
  expect_no_store(rotated);
}

TEST_F(TokenEndpoint, ExpiredCodesAreRefusedAndSwept) {
  const auto session = test::signed_in_person("expiry");
  const auto code = issue_code(session);
  const auto kept = issue_code(session);
  const auto later = std::chrono::steady_clock::now() + oauth::kAuthorizationCodeLifetime + std::chrono::seconds(1);
  const auto before = state->codes->size();
  // Nothing is due yet; then both are.
  EXPECT_EQ(sweep_expired_codes(*state->codes, std::chrono::steady_clock::now()), 0u);
  EXPECT_EQ(sweep_expired_codes(*state->codes, later), before);
  EXPECT_EQ(state->codes->size(), 0u);
  EXPECT_EQ(member(post(router, "/token", Call{exchange_body(code)}), "error_description"), "Invalid code");
  (void)kept;

  // An entry whose expiry has passed is refused at the exchange itself.
  const auto address = oauth::mcp_resource_address(state->public_origin);
  state->codes->insert(
      "stale", oauth::AuthorizationCodeGrant{session, test::kAuthClient, std::string(kRedirect), address, address,
                                             std::string(kChallenge), "S256", std::chrono::steady_clock::now()});
  EXPECT_EQ(member(post(router, "/token", Call{exchange_body("stale")}), "error_description"), "Invalid code");
}

TEST_F(TokenEndpoint, RevocationEndsARefreshTokenAndAnswersLikeRfc7009) {
  const auto session = test::signed_in_person("revoker");
  const auto pair = oauth::issue_token_pair(*state, session, test::kAuthClient);
  const auto other_client = oauth::issue_token_pair(*state, session, "another-client");
  const std::string client = "client_id=first-party";

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error_description;  // empty: an empty 200
  };
  const std::vector<Case> cases{
      {"no token", client, 400, "Missing token"},
      {"no token and a bad client", "client_id=nobody", 400, "Missing token"},
      {"two different tokens", client + "&token=a&refresh_token=b", 400, "Conflicting token"},
      {"bad client", "client_id=nobody&token=a", 401, "Invalid OAuth client"},
      {"foreign resource", client + "&token=a&resource=https%3A%2F%2Fevil.test", 400, "Invalid resource"},
      {"access token", client + "&token=" + pair.access_token, 200, ""},
      {"another client's refresh token", client + "&token=" + other_client.refresh_token, 200, ""},
      {"nonsense", client + "&token=kavro-rt.x", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = post(router, "/revoke", Call{c.body});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error_description.empty()) {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(member(r, "error_description"), c.error_description);
    }
    expect_no_store(r);
    EXPECT_FALSE(r.headers.get("retry-after").has_value());
  }

  // The refresh token still works until it is revoked (under either name,
  // twice), then never again.
  const auto spare = oauth::issue_token_pair(*state, session, test::kAuthClient);
  for (int i = 0; i < 2; ++i) {
    const auto r =
        post(router, "/revoke",
             Call{client + "&token=&refresh_token=" + pair.refresh_token + "&resource=https%3A%2F%2Fkavro.test%2Fmcp"});
    EXPECT_EQ(r.status, 200) << r.body;
  }
  const auto refused =
      post(router, "/token", Call{"grant_type=refresh_token&" + client + "&refresh_token=" + pair.refresh_token});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(member(refused, "error_description"), "Invalid or expired refresh_token");
  const auto other =
      post(router, "/token", Call{"grant_type=refresh_token&" + client + "&refresh_token=" + spare.refresh_token});
  EXPECT_EQ(other.status, 200) << other.body;
}

}  // namespace
}  // namespace kavro::auth_server
