// The OAuth client's token requests against a recording loopback token
// endpoint: how the client authenticates (HTTP Basic, the form body, or
// only its id), what a refresh sends and keeps, and how failures are kinded;
// discovery's order when the resource names no authorization server.

#include "oauth_client/oauth_client.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bot_mcp/oauth_sign_in.hpp"
#include "codec/base64.hpp"
#include "env_guard.hpp"
#include "fake_http_server.hpp"
#include "run_awaitable.hpp"
#include "url/form_urlencoded.hpp"

namespace kavro::oauth_client {
namespace {

using njson = nlohmann::json;
using test::FakeHttpServer;

// A repeated name keeps only its last value, so this map cannot show that a field was sent twice.
std::map<std::string, std::string> form_of(std::string_view body) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : url::parse_form_urlencoded(body)) out[k] = v;
  return out;
}

FakeHttpServer::Reply json_answer(unsigned status, const njson& body) {
  FakeHttpServer::Reply reply{status, body.dump()};
  reply.headers.emplace_back("Content-Type", "application/json");
  return reply;
}

class OAuthTokenRequests : public ::testing::Test {
 protected:
  // The token endpoints listen on loopback, which takes both allowances: the operator's setting
  // here and the true passed to oauth_transport. A fatal failure in this method keeps the test
  // body from running with an empty transport.
  void SetUp() override {
    env.set("KAVRO_OUTBOUND_ALLOW_PRIVATE", "1");
    auto made = bot_mcp::oauth_transport(true, bot_mcp::OutboundOptions{std::chrono::milliseconds(2000), {}});
    ASSERT_TRUE(made.has_value()) << made.error();
    transport = std::move(*made);
  }
  test::EnvGuard env;
  // Declared after env, so it is destroyed first, while the setting is still in place.
  Transport transport;
};

TEST_F(OAuthTokenRequests, ClientAuthenticationFollowsTheServersMethods) {
  // The answer leaves out a refresh token on purpose: the renewed token must then carry over the
  // old "r1".
  FakeHttpServer server([](const FakeHttpServer::Request&) {
    return json_answer(200, {{"access_token", "a2"}, {"token_type", "Bearer"}});
  });
  struct Case {
    std::optional<std::vector<std::string>> methods;
    std::optional<std::string> secret;
    std::string want;  // "basic", "post" or "id"
  };
  // Without a list of methods a secret goes by HTTP Basic, and Basic is also taken when both
  // methods are offered. The form body is used only when the list has nothing but
  // client_secret_post. An empty secret counts as none, so that client sends just its id, as one
  // without a secret does.
  const std::vector<Case> cases{
      {std::nullopt, "s3", "basic"},
      {std::vector<std::string>{"client_secret_basic", "client_secret_post"}, "s3", "basic"},
      {std::vector<std::string>{"client_secret_post"}, "s3", "post"},
      {std::vector<std::string>{"client_secret_post"}, std::nullopt, "id"},
      {std::nullopt, "", "id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ServerMetadata metadata;
    metadata.token_endpoint = server.url("/token");
    metadata.token_endpoint_auth_methods = c.methods;
    metadata.resource = "http://127.0.0.1/mcp";
    // offline_access offered but not granted: the refresh asks only for what was.
    metadata.scopes_supported = {"read", "offline_access"};
    ClientConfig client;
    // The blank in the id tells the two encodings apart. For Basic the id is form-encoded before
    // it is joined to the secret, giving "c+id:s3", which is then put in base64; in the body it
    // decodes back to "c id".
    client.client_id = "c id";
    client.client_secret = c.secret;
    const njson token = {{"access_token", "a1"}, {"token_type", "Bearer"}, {"refresh_token", "r1"}, {"scope", "read"}};
    auto renewed = test::run(refresh_token(transport, metadata, client, token));
    ASSERT_TRUE(renewed.has_value()) << renewed.error().text();
    EXPECT_EQ((*renewed)["refresh_token"], "r1") << "kept when the server sends none";
    // One server records the requests of all the cases, so the last one belongs to this case. The
    // copy has a name because sent refers into it.
    const auto recorded = server.requests();
    const auto& sent = recorded.back();
    const auto form = form_of(sent.body);
    // Presence is asserted first because at() throws on a missing key, which would hide which
    // expectation failed.
    ASSERT_TRUE(form.contains("grant_type") && form.contains("refresh_token") && form.contains("resource") &&
                form.contains("scope"));
    EXPECT_EQ(form.at("grant_type"), "refresh_token");
    EXPECT_EQ(form.at("refresh_token"), "r1");
    EXPECT_EQ(form.at("resource"), "http://127.0.0.1/mcp");
    EXPECT_EQ(form.at("scope"), "read");
    if (c.want == "basic") {
      EXPECT_EQ(sent.header("authorization"), "Basic " + codec::base64_encode("c+id:s3"));
      EXPECT_FALSE(form.contains("client_secret"));
    } else {
      EXPECT_EQ(sent.header("authorization"), "");
      EXPECT_EQ(form.at("client_id"), "c id");
      // The secret may appear in the body only for "post"; for "id" it must be missing there too.
      EXPECT_EQ(form.contains("client_secret"), c.want == "post");
    }
  }
}

TEST_F(OAuthTokenRequests, RefreshFailuresAreKinded) {
  struct Case {
    unsigned status;
    njson body;
    ErrorKind kind;
  };
  // Only invalid_grant says that the refresh token itself is no longer accepted. A client error
  // leaves that open and is an ordinary failure, and so is a 200 answer without an access token.
  // The body "gateway" is dumped as a quoted JSON string, so it parses but is no object.
  const std::vector<Case> cases{
      {400, {{"error", "invalid_grant"}}, ErrorKind::kRefreshTokenRejected},
      {401, {{"error", "invalid_client"}}, ErrorKind::kTokenRefreshFailed},
      {200, {{"token_type", "Bearer"}}, ErrorKind::kTokenRefreshFailed},
      {502, "gateway", ErrorKind::kTokenRefreshFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    FakeHttpServer server([&c](const FakeHttpServer::Request&) { return json_answer(c.status, c.body); });
    ServerMetadata metadata;
    metadata.token_endpoint = server.url("/token");
    ClientConfig client;
    client.client_id = "c";
    const njson token = {{"access_token", "a1"}, {"token_type", "Bearer"}, {"refresh_token", "r1"}};
    auto renewed = test::run(refresh_token(transport, metadata, client, token));
    ASSERT_FALSE(renewed.has_value());
    EXPECT_EQ(renewed.error().kind, c.kind) << renewed.error().text();
  }
  // Without a refresh token nothing is sent.
  ServerMetadata metadata;
  metadata.token_endpoint = "http://127.0.0.1:9/token";
  // The token holds only an access token, so the call ends with the kind that asks for a new
  // authorization, not with that of a failed refresh.
  auto none = test::run(refresh_token(transport, metadata, ClientConfig{}, njson{{"access_token", "a"}}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ErrorKind::kAuthorizationRequired);
}

// No protected-resource metadata: the resource's own origin is asked in
// the standard order, then the endpoints are derived from it.
TEST_F(OAuthTokenRequests, DiscoveryFallsBackToTheResourcesOrigin) {
  // Answering 404 to everything makes discovery go through all its steps, so the recorded requests
  // show the complete order.
  FakeHttpServer server([](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{404, ""}; });
  auto found = test::run(discover(transport, server.url("/team/mcp")));
  ASSERT_TRUE(found.has_value()) << found.error().text();
  const std::string origin = server.url("");
  // Discovery still succeeds after nothing but 404 answers. The derived endpoints hang on the bare
  // origin and lose /team/mcp, while the resource keeps its full path.
  EXPECT_EQ(found->token_endpoint, origin + "/token");
  EXPECT_EQ(found->authorization_endpoint, origin + "/authorize");
  EXPECT_EQ(found->resource, server.url("/team/mcp"));
  std::vector<std::string> asked;
  for (const auto& r : server.requests()) asked.push_back(r.target);
  // Eight requests are expected: the resource itself, three places for its own metadata, then four
  // for the authorization server's. The path-specific places come before the bare ones, so a
  // server with several tenants can answer for one path. The comparison is exact, so an added,
  // dropped or moved step fails here.
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "/team/mcp", "/.well-known/oauth-protected-resource/team/mcp",
                       "/team/mcp/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource",
                       "/.well-known/oauth-authorization-server/team/mcp", "/.well-known/openid-configuration/team/mcp",
                       "/team/mcp/.well-known/openid-configuration", "/.well-known/oauth-authorization-server"}));
}

}  // namespace
}  // namespace kavro::oauth_client
