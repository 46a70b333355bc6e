// OAuth sign-in and refresh of outbound connections on the front with the
// kernel schema: the official SDK server on 127.0.0.1 as the protected
// resource (its metadata names the authorization server), a loopback fake
// as that authorization server (registration, PKCE, resource indicators,
// refresh, revocation); an injected clock makes a token due.

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "audit/tool_admission.hpp"
#include "audit_call_world.hpp"
#include "bot_mcp/connection_tools.hpp"
#include "bot_mcp/destination.hpp"
#include "bot_mcp/oauth_sign_in.hpp"
#include "bot_mcp/secrets.hpp"
#include "connection_world.hpp"
#include "env_guard.hpp"
#include "fake_authorization_server.hpp"
#include "fake_http_server.hpp"
#include "json/reader.hpp"
#include "oauth_client/oauth_client.hpp"
#include "run_awaitable.hpp"
#include "sdk_server.hpp"
#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

namespace kavro::bot_mcp::sign_in_test {
namespace {

using njson = nlohmann::json;
using test::admission_world;
using test::FakeAuthorizationServer;
using test::FakeHttpServer;
using test::run;
using test::connection_world::admitted;
using test::connection_world::parsed;

constexpr std::string_view kRedirect = "https://app.example/bots/connections/callback/ctoauth";

// Every lookup fails at once and names the host, so no test here depends on real name resolution.
// Servers under test have to be addressed by number.
NameLookup no_names() {
  return [](std::string host) -> boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
    co_return std::unexpected("failed to resolve " + host);
  };
}

// Loopback servers answer at once; the bound is only for a loaded machine.
OutboundOptions quick() { return OutboundOptions{std::chrono::seconds(30), no_names()}; }

// The failure text, or "ok: " and the reply.
std::string failure_of(const std::expected<std::string, std::string>& outcome) {
  // The prefix keeps an unexpected success from matching an expected error text, and shows the
  // reply in the failure message.
  return outcome ? "ok: " + *outcome : outcome.error();
}

tool_kit::BotMcpOAuthBeginArgs begin_args(std::string name, std::string url) {
  tool_kit::BotMcpOAuthBeginArgs a;
  a.module = "root";
  a.name = std::move(name);
  a.url = std::move(url);
  a.redirect_uri = std::string(kRedirect);
  // The resource listens on loopback, so a connection to it needs this flag; a refusal case below
  // turns it off.
  a.allow_private = true;
  return a;
}

// The two servers are shared by all tests of the suite, so their request counts carry over from
// one test to the next. A test that checks for silence has to compare with a count taken at its
// own start.
class OAuthSignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come first, as the resource server is started with this server's origin on its command
    // line.
    authorization = std::make_unique<FakeAuthorizationServer>();
    // The resource server takes the tokens the authorization server issues.
    resource = std::make_unique<test::SdkServer>(std::vector<std::string>{
        "--token", "at-kvleak-qwzmtrpx-1,at-kvleak-qwzmtrpx-2", "--auth-server", authorization->origin()});
  }
  static void TearDownTestSuite() {
    // Taken down in reverse order, so the resource server does not outlive the authorization
    // server it points to.
    resource.reset();
    authorization.reset();
  }
  // The service-wide allowance for private addresses. It does not suffice alone: a connection
  // whose own `allow_private` is false is still refused, as a case below shows.
  void SetUp() override { env.set("KAVRO_OUTBOUND_ALLOW_PRIVATE", "1"); }

  test::EnvGuard env;
  static inline std::unique_ptr<FakeAuthorizationServer> authorization;
  static inline std::unique_ptr<test::SdkServer> resource;
};

TEST_F(OAuthSignIn, BeginFinishListAndRefresh) {
  const auto admin = admitted("oa_admin", true);
  auto begun = run(bot_mcp_oauth_begin_body(begin_args("ctoauth", resource->url()), admin, quick()));
  ASSERT_TRUE(begun.has_value()) << begun.error();
  const auto reply = njson::parse(*begun);
  const std::string authorization_url = reply["authorization_url"];
  EXPECT_TRUE(authorization_url.starts_with(authorization->origin() + "/authorize?")) << authorization_url;
  // The module from the arguments, "root", ends up in the name under which the client registers.
  EXPECT_EQ(authorization->registration()["client_name"], "kavro-engine:root");
  EXPECT_EQ(authorization->registration()["redirect_uris"], njson::array({std::string(kRedirect)}));
  // Plays the user's browser: it approves the request and yields the redirect URL that the user
  // would paste back.
  const auto redirected = authorization->approve(authorization_url);
  const auto asked = authorization->last_authorization();
  EXPECT_EQ(asked.at("code_challenge_method"), "S256");
  // The token is requested for this one resource, named by the connection's full address.
  EXPECT_EQ(asked.at("resource"), resource->url());
  EXPECT_EQ(asked.at("client_id"), "cid-1");

  // A pasted URL without its code fails and keeps the sign-in for a retry.
  auto finished = run(finish_connection_oauth("ctoauth", std::string(kRedirect) + "?state=x", admin));
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), "oauth callback failed: OAuth authorization failed: Authorization callback missing code");
  // Blanks and capitals in the name still find the sign-in begun as "ctoauth". This must follow
  // the failed attempt, since a success ends the pending sign-in.
  finished = run(finish_connection_oauth(" CTOAUTH ", redirected, admin));
  ASSERT_TRUE(finished.has_value()) << finished.error();
  // The reply goes back to the caller, so it must not carry the new access token.
  EXPECT_EQ(finished->find("at-kvleak-qwzmtrpx-1"), std::string::npos) << *finished;
  // Finished once: nothing is pending any more.
  finished = run(finish_connection_oauth("ctoauth", redirected, admin));
  EXPECT_EQ(failure_of(finished), "oauth has not been started for this connection");

  const auto& w = admission_world();
  auto stored = run(read_mcp_secret(w.root_client, "mcp_ctoauth"));
  // Two conditions, because a read can succeed and still find no secret; the double dereference
  // below needs both.
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  const auto record = njson::parse(**stored);
  EXPECT_EQ(record["client_id"], "cid-1");
  EXPECT_EQ(record["token"]["access_token"], "at-kvleak-qwzmtrpx-1");

  // The connection's tools are listed with the signed-in token.
  ConnectionToolOptions options;
  options.outbound = quick();
  options.listing_deadline = std::chrono::seconds(120);  // a busy machine is no missed deadline
  const ConnectionAccess access{w.root_client, admin};
  auto listed = run(list_connection_tools(access, "user:oa_admin", "", false, options));
  // A connection's tool is offered under a name made of "mcp", the connection and the tool, joined
  // by double underscores, so that equal tool names of two connections stay apart.
  EXPECT_TRUE(std::ranges::any_of(listed, [](const njson& d) { return d["name"] == "mcp__ctoauth__echo"; }));

  // With the clock past expiry, two calls at once send one refresh grant.
  const auto received = record["received_at"].get<std::uint64_t>();
  // Counted from the stored `received_at` and not from the wall clock, so the token is due however
  // long the test has taken.
  options.credential.now = [received] { return received + 4000; };
  // Both calls run on one context of their own, so the second can start while the first waits for
  // its refresh. A single thread drives them, hence `answers` needs no lock.
  boost::asio::io_context io;
  std::vector<std::string> answers;
  for (int i = 0; i < 2; ++i) {
    // The body first runs inside `io.run()`, after the loop has ended, so `i` is captured by
    // value. The locals captured by reference outlive that run.
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          njson arguments = njson::object();
          arguments["text"] = fmt::format("call {}", i);
          // Hides the outer `record`: this one is the caller's user record id, not the stored
          // token record.
          std::string record = "user:oa_admin";
          std::string bot;
          std::string tool = "mcp__ctoauth__echo";
          auto calling = call_connection_tool(access, std::move(record), std::move(bot), std::move(tool),
                                              std::move(arguments), false, options);
          auto called = co_await std::move(calling);
          // The "!" marks a failure, so that the prefix check below rejects it and prints the
          // error.
          answers.push_back(called ? *called : "!" + called.error());
        },
        boost::asio::detached);
  }
  io.run();
  ASSERT_EQ(answers.size(), 2u);
  // The calls may finish in either order, so only the part common to both echoed texts is
  // compared.
  for (const auto& a : answers) EXPECT_TRUE(a.starts_with(R"({"content":[{"text":"call )")) << a;
  // Both calls found the token due, but the second has to use the result of the first one's
  // refresh instead of sending its own.
  EXPECT_EQ(authorization->refresh_grants(), 1);
  stored = run(read_mcp_secret(w.root_client, "mcp_ctoauth"));
  const auto refreshed = njson::parse(**stored);
  EXPECT_EQ(refreshed["token"]["access_token"], "at-kvleak-qwzmtrpx-2");
  EXPECT_EQ(refreshed["token"]["refresh_token"], "rt-1") << "kept when the server sends none";

  // Revoked: only a new sign-in helps.
  authorization->revoke();
  // The refreshed token was obtained with the clock at +4000, so a much later time is needed to
  // make that one due as well.
  options.credential.now = [received] { return received + 40000; };
  auto called = run(
      call_connection_tool(access, "user:oa_admin", "", "mcp__ctoauth__echo", njson{{"text", "x"}}, false, options));
  // The failed refresh surfaces as an instruction that names the connection, not as the
  // authorization server's own error.
  EXPECT_EQ(failure_of(called), "mcp connection ctoauth needs a new sign-in");
}

TEST_F(OAuthSignIn, OnlyAdministratorsBeginOrFinishAndNothingIsContactedOtherwise) {
  const auto member = admitted("oa_member", false);
  // Earlier tests may already have reached this server, so the later checks look for no increase
  // and not for zero.
  const auto before = authorization->http().requests().size();
  auto begun = run(bot_mcp_oauth_begin_body(begin_args("ctmember", resource->url()), member, quick()));
  EXPECT_EQ(failure_of(begun), "administrator required");
  auto finished = run(finish_connection_oauth("ctoauth", "https://app.example/cb?code=a&state=b", member));
  // The callback is well formed, yet the answer concerns the caller and not a sign-in that was
  // never started: the role is checked before the pending state.
  EXPECT_EQ(failure_of(finished), "administrator required");
  EXPECT_EQ(authorization->http().requests().size(), before);

  const auto admin = admitted("oa_admin2", true);
  struct Case {
    tool_kit::BotMcpOAuthBeginArgs args;
    std::string want;
  };
  // The environment still allows private addresses here, so the refusal comes from the
  // connection's own flag alone.
  auto no_private = begin_args("ctlocal", resource->url());
  no_private.allow_private = false;
  auto secret_only = begin_args("ctsecret", resource->url());
  secret_only.client_secret = "s";
  secret_only.client_id = "";
  // docs.example would also fail in `no_names()`. Getting the https message instead shows that the
  // scheme is checked before any lookup.
  const std::vector<Case> cases{
      {no_private, std::string(kPrivateAddressRefused)},
      {secret_only, "oauth client secret requires a client id"},
      {begin_args("ctplain", "http://docs.example/mcp"), std::string(kHttpsRequired)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(failure_of(run(bot_mcp_oauth_begin_body(c.args, admin, quick()))), c.want);
  }
  // The same count as above, so it also covers the administrator's attempts: each was refused
  // before the authorization server was contacted.
  EXPECT_EQ(authorization->http().requests().size(), before);
}

// A resource whose metadata names an authorization server the service may
// not reach, or one whose token endpoint would take secrets over plain http.
TEST_F(OAuthSignIn, DiscoveryRefusesWhatItMayNotReach) {
  // The handler reads `named` and `pointer` while the loop below changes them between cases;
  // `mutex` guards both.
  std::string named;
  std::string pointer;  // the challenge's resource_metadata, when set
  std::mutex mutex;
  FakeHttpServer protected_resource([&](const FakeHttpServer::Request& r) {
    std::lock_guard lock(mutex);
    // The reply for every other path, and for "/mcp" itself when no pointer is set. The client
    // then gets no hint and has to try the well-known address of the metadata.
    FakeHttpServer::Reply reply{401, "unauthorized"};
    if (r.target == "/mcp" && !pointer.empty()) {
      reply.headers.emplace_back("WWW-Authenticate", "Bearer resource_metadata=\"" + pointer + "\"");
      return reply;
    }
    // The path of the resource, "/mcp", is appended to the well-known prefix.
    if (r.target == "/.well-known/oauth-protected-resource/mcp") {
      reply = FakeHttpServer::Reply{200, njson{{"authorization_servers", {named}}}.dump()};
      reply.headers.emplace_back("Content-Type", "application/json");
      return reply;
    }
    // Reached when a case names this server as its own authorization server. The document is
    // complete except that its token endpoint is plain http on another host.
    if (r.target == "/.well-known/oauth-authorization-server") {
      reply = FakeHttpServer::Reply{200, njson{{"issuer", named},
                                               {"authorization_endpoint", named + "/authorize"},
                                               {"token_endpoint", "http://tokens.example/token"}}
                                             .dump()};
      reply.headers.emplace_back("Content-Type", "application/json");
      return reply;
    }
    return reply;
  });
  const auto admin = admitted("oa_admin3", true);
  // The loopback address is given as a number, since names do not resolve in these tests.
  const std::string own = "http://127.0.0.1:" + std::to_string(protected_resource.port());
  struct Case {
    std::string server, pointer, want;
  };
  // A private address passes the destination check under the allowance, but
  // plain http to it may not name the endpoints that receive codes and secrets.
  const std::vector<Case> cases{
      {"https://169.254.169.254/", "", "oauth discovery failed: HTTP error: mcp destination is not allowed"},
      {"http://169.254.169.254/", "",
       "oauth discovery failed: Metadata error: discovery document must use https: "
       "http://169.254.169.254/.well-known/oauth-authorization-server"},
      {own, "", "oauth discovery failed: Metadata error: endpoint must use https: http://tokens.example/token"},
      {"http://10.255.255.1:9", "",
       "oauth discovery failed: Metadata error: discovery document must use https: "
       "http://10.255.255.1:9/.well-known/oauth-authorization-server"},
      {own, "http://10.255.255.1:9/meta",
       "oauth discovery failed: Metadata error: discovery document must use https: http://10.255.255.1:9/meta"},
  };
  // The exact texts tell which check refused: the destination check for the link-local address
  // over https, the https rule for the same address over http. With `own`, plain http on loopback
  // is accepted, so discovery gets as far as the token endpoint.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.pointer);
    {
      // The lock must be released before the sign-in begins, because the handler takes the same
      // mutex to answer; holding it would leave the request without a reply.
      std::lock_guard lock(mutex);
      named = c.server;
      pointer = c.pointer;
    }
    auto begun = run(bot_mcp_oauth_begin_body(begin_args("ctrefused", own + "/mcp"), admin, quick()));
    EXPECT_EQ(failure_of(begun), c.want);
  }
}

TEST(OAuthKeys, PendingKeysIgnoreCaseAndBlanksOfTheName) {
  // The key joins module, name and address with colons. The name is trimmed and lowercased, the
  // address trimmed, so " Tracker " and "tracker" share one pending sign-in.
  EXPECT_EQ(pending_oauth_key("docs", " Tracker ", " https://t.example/mcp "), "docs:tracker:https://t.example/mcp");
  // The bytes are UTF-8 for a capital and a small a with umlaut: lowercasing has to cover more
  // than ASCII.
  EXPECT_EQ(pending_oauth_key("docs", "\xc3\x84rger", "u"), "docs:\xc3\xa4rger:u");
}

TEST(OAuthCallback, ReadsCodeStateAndIssuer) {
  struct Case {
    std::string url, want;
  };
  // A success is written as code, state and issuer joined by "|", with the issuer percent-decoded
  // and left empty when absent. Of a repeated `code` the last one counts, so "code=1&code=2" gives
  // "2|s|".
  const std::vector<Case> cases{
      {"https://a.example/cb?code=c&state=s&iss=https%3A%2F%2Fas", "c|s|https://as"},
      {"https://a.example/cb?code=1&code=2&state=s", "2|s|"},
      {"https://a.example/cb?state=s", "!OAuth authorization failed: Authorization callback missing code"},
      {"https://a.example/cb?code=c", "!OAuth authorization failed: Authorization callback missing state"},
      {"just-a-code", "!URL parse error: the callback is not a URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = oauth_client::read_callback(c.url);
    // Errors get a "!" in front, so an error text cannot be taken for a parsed callback.
    EXPECT_EQ(got ? got->code + "|" + got->state + "|" + got->iss.value_or("") : "!" + got.error().text(), c.want);
  }
  // RFC 7636's example verifier and challenge.
  EXPECT_EQ(oauth_client::s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace kavro::bot_mcp::sign_in_test
