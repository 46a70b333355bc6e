// The guard of /mcp in process: the bearer challenge for every token that
// does not stand, "try again" while the database cannot tell, the module
// header's own refusal, and a session opened with the caller and the
// admission the guard prepared.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth_server/handlers/revoke.hpp"
#include "auth_server/handlers/token.hpp"
#include "auth_world.hpp"
#include "db/db_client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "json/reader.hpp"
#include "mcp_endpoint/mcp_endpoint.hpp"
#include "mcp_endpoint/mcp_session.hpp"
#include "oauth/token_issue.hpp"
#include "oauth/user_sessions.hpp"
#include "run_awaitable.hpp"
#include "service_process.hpp"

namespace kavro::mcp_endpoint {
namespace {

std::shared_ptr<const tool_kit::ServiceState> world_service() {
  const auto& w = test::oauth_world();
  return std::make_shared<const tool_kit::ServiceState>(tool_kit::ServiceState{w.settings, w.root_client, w.root.db});
}

// Each test gets a fresh fixture, so its router and its service, with the sessions that service
// holds, start empty. The accounts live in the shared world, which is why each test signs in a
// person under a name of its own.
class McpGuard : public ::testing::Test {
 protected:
  McpGuard() : state(std::make_shared<oauth::AuthorizationState>(test::auth_state())) {
    mcp::McpServiceConfig config;
    config.factory = mcp_session_factory("/srv/modules", "", world_service());
    config.allowed_hosts = {"127.0.0.1"};
    // Answers come as one JSON body and not as an event stream, so the tests can parse the body as
    // it stands.
    config.json_response = true;
    service = std::make_shared<const mcp::McpHttpService>(std::move(config));
    add_mcp_route(router, state, service);
  }

  // Hands the request straight to the router, with no socket or server between, and runs the
  // coroutine to its end.
  http::Response call(std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    auto request = test::mcp_post(std::move(body), headers);
    return test::run(router.handle(request));
  }

  std::shared_ptr<oauth::AuthorizationState> state;
  std::shared_ptr<const mcp::McpHttpService> service;
  http::Router router;
};

TEST_F(McpGuard, EveryTokenThatDoesNotStandGetsTheChallenge) {
  const auto session = test::signed_in_person("guarded");
  // A pair that stands. Its refresh token and its access token are misused in the table, and the
  // access token is used properly for the module header check at the end.
  const auto pair = oauth::issue_token_pair(*state, session, test::kAuthClient);
  // The same person and keys, but the session is bound to an app. Such a token opens and is still
  // refused here, with a reason of its own.
  auto bound = session;
  bound.app_target = sealing::AppTarget{"docs", "stage", "inc"};
  const auto app_pair = oauth::issue_token_pair(*state, bound, test::kAuthClient);
  auto stale = session;
  // One step away from the epoch the account has now, so the token is properly issued and yet no
  // longer agrees with the account.
  stale.key_epoch += 1;
  const auto stale_pair = oauth::issue_token_pair(*state, stale, test::kAuthClient);

  // The body says why, for a client that shows only the body.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view error;
    std::string_view reason;
  };
  // A missing header is invalid_request, while a token that was sent and refused is invalid_token.
  // The lower-case row carries a good access token, so the spelling of the scheme is all that
  // refuses it.
  for (const auto& c : std::vector<Case>{
           {"no header", {}, "invalid_request", kNoTokenReason},
           {"refresh token", {{"authorization", "Bearer " + pair.refresh_token}}, "invalid_token", kRefusedTokenReason},
           {"lower-case scheme",
            {{"authorization", "bearer " + pair.access_token}},
            "invalid_token",
            kRefusedTokenReason},
           {"token of an app",
            {{"authorization", "Bearer " + app_pair.access_token}},
            "invalid_token",
            kAppTokenReason},
           {"older key epoch",
            {{"authorization", "Bearer " + stale_pair.access_token}},
            "invalid_token",
            kRefusedTokenReason}}) {
    SCOPED_TRACE(c.name);
    const auto r = call(std::string(test::kMcpInitialize), c.headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.headers.get("content-type"), std::optional<std::string_view>("application/json"));
    // Parsing without exceptions turns a body that is not JSON into a plain mismatch, and the body
    // is then printed with the failure.
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false),
              (nlohmann::json{{"error", c.error}, {"error_description", c.reason}}))
        << r.body;
    // The challenge is the same for every row; what went wrong is told in the body alone.
    EXPECT_EQ(r.headers.get("www-authenticate"), std::optional<std::string_view>(test::kMcpChallenge));
  }

  // The bearer stands here, so the refusal comes from the module header and is a 400: signing in
  // again would not help the client.
  const auto bad_module = call(std::string(test::kMcpInitialize),
                               {{"authorization", "Bearer " + pair.access_token}, {"kavro-module", "Not A Module"}});
  EXPECT_EQ(bad_module.status, 400);
  EXPECT_NE(bad_module.body.find("invalid_module_target"), std::string::npos);
}

TEST_F(McpGuard, ASessionOpensForTheCallerWithTheSessionTools) {
  const auto session = test::signed_in_person("sessioned");
  const auto pair = oauth::issue_token_pair(*state, session, test::kAuthClient);
  const std::pair<std::string, std::string> bearer{"authorization", "Bearer " + pair.access_token};
  const auto init = call(std::string(test::kMcpInitialize), {bearer});
  ASSERT_EQ(init.status, 200) << init.body;
  // A view into the headers of init, so init has to stay alive while id is in use. The later calls
  // copy it into a string.
  const auto id = init.headers.get("mcp-session-id");
  ASSERT_TRUE(id.has_value());
  auto doc = json::read(init.body);
  ASSERT_TRUE(doc.has_value());
  EXPECT_NE(init.body.find("\"serverInfo\""), std::string::npos);

  // Looks into the service's own session store, because what the guard handed to the session
  // cannot be read from the answer. The cast must succeed for the checks below, as the store knows
  // only the general handler type.
  const auto opened = service->sessions().find(std::string(*id));
  ASSERT_NE(opened, nullptr);
  const auto* server = dynamic_cast<const McpSessionServer*>(&opened->handler());
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->subject(), session.subject);
  EXPECT_EQ(server->module_root(), "/srv/modules");
  // The request named no module, so the session runs for "root", both as the serving module and as
  // the label of its context.
  EXPECT_EQ(server->admission().served_module, "root");
  EXPECT_EQ(server->admission().context->label, "root");

  // A call within a session repeats the bearer and adds the session id and the protocol version.
  const auto list = call(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})",
                         {bearer, {"mcp-session-id", std::string(*id)}, {"mcp-protocol-version", "2025-06-18"}});
  EXPECT_EQ(list.status, 200) << list.body;
  const auto listed = nlohmann::json::parse(list.body, nullptr, false);
  ASSERT_FALSE(listed.is_discarded()) << list.body;
  const auto& tools = listed["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    // rfind from position 0 tests for a prefix: each description must begin with the module the
    // tool works in.
    EXPECT_EQ(t["description"].get<std::string>().rfind("[root] ", 0), 0u) << list.body;
  }
  // Compares the order too, so a tool that is added, lost or moved fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"find_tools", "query", "use_tool"})) << list.body;

  // Another person's valid token cannot use this session.
  const auto other = oauth::issue_token_pair(*state, test::signed_in_person("intruder"), test::kAuthClient);
  const auto foreign = call(R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{}})",
                            {{"authorization", "Bearer " + other.access_token},
                             {"mcp-session-id", std::string(*id)},
                             {"mcp-protocol-version", "2025-06-18"}});
  // The token itself is good, so this is no 401. The answer is the one for a session that does not
  // exist, which does not reveal that the id is in use.
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  EXPECT_NE(foreign.body.find("Session not found"), std::string::npos) << foreign.body;
}

// One MCP service answers the root endpoint and every module's: a module's
// local account with the same id as a root account is someone else, and
// cannot use the root account's session (nor the other way round).
TEST_F(McpGuard, ASessionBelongsToTheIssuerModuleAndSubjectThatOpenedIt) {
  const auto& w = test::oauth_world();
  test::add_account(w.root, "twin", "twin@example.org", "twin password");
  test::add_account(w.docs, "twin", "twin-local@example.org", "twin local password");
  // A copy of the root state that differs in issuer, public origin and served module. The issuer
  // is set first because the public origin is taken from it.
  auto scoped = std::make_shared<oauth::AuthorizationState>(*state);
  scoped->issuer = std::string(test::kAuthOrigin) + "/m/docs";
  scoped->public_origin = scoped->issuer;
  scoped->served_module = "docs-mod";
  http::Router module_router;
  // Both routers are given the same service, so the sessions of both endpoints lie in one store
  // and could be mixed up.
  add_mcp_route(module_router, scoped, service);

  auto root_session = test::run(oauth::sign_in_user(*state, "twin@example.org", "twin password", std::nullopt));
  ASSERT_TRUE(root_session);
  auto local_session =
      test::run(oauth::sign_in_user(*scoped, "twin-local@example.org", "twin local password", std::nullopt));
  ASSERT_TRUE(local_session);
  // The test rests on this: with different subjects the refusals below would follow from the
  // subject alone and say nothing of issuer and module.
  ASSERT_EQ(root_session->subject, local_session->subject);
  // Each token is issued from the state of its own endpoint, since a token is to be used where its
  // issuer serves.
  const auto root_bearer = "Bearer " + oauth::issue_token_pair(*state, *root_session, test::kAuthClient).access_token;
  const auto local_bearer =
      "Bearer " + oauth::issue_token_pair(*scoped, *local_session, test::kAuthClient).access_token;

  // Without an id this opens a session by initialize; with one it lists the tools within that
  // session. The router decides which endpoint is asked.
  const auto at = [&](http::Router& where, const std::string& bearer, std::optional<std::string> id) {
    std::vector<std::pair<std::string, std::string>> headers{{"authorization", bearer}};
    std::string body(test::kMcpInitialize);
    if (id) {
      headers.emplace_back("mcp-session-id", *id);
      headers.emplace_back("mcp-protocol-version", "2025-06-18");
      body = R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})";
    }
    auto request = test::mcp_post(std::move(body), headers);
    return test::run(where.handle(request));
  };
  const auto root_init = at(router, root_bearer, std::nullopt);
  ASSERT_EQ(root_init.status, 200) << root_init.body;
  const std::string root_id(*root_init.headers.get("mcp-session-id"));
  const auto local_init = at(module_router, local_bearer, std::nullopt);
  ASSERT_EQ(local_init.status, 200) << local_init.body;
  const std::string local_id(*local_init.headers.get("mcp-session-id"));

  // Each owner can use their own session first, so the 404s that follow cannot come from a session
  // that has already ended.
  EXPECT_EQ(at(router, root_bearer, root_id).status, 200);
  EXPECT_EQ(at(module_router, local_bearer, local_id).status, 200);
  const auto stolen = at(module_router, local_bearer, root_id);
  EXPECT_EQ(stolen.status, 404) << stolen.body;
  EXPECT_NE(stolen.body.find("Session not found"), std::string::npos) << stolen.body;
  // The other way round: the root account on the session of the module's local account.
  EXPECT_EQ(at(router, root_bearer, local_id).status, 404);
}

// One person cannot keep sessions without end: past the limit the least
// recently used one ends, and a session in use stays.
TEST_F(McpGuard, OnePersonsSessionsAreBounded) {
  const auto session = test::signed_in_person("hoarder");
  const auto pair = oauth::issue_token_pair(*state, session, test::kAuthClient);
  const std::pair<std::string, std::string> bearer{"authorization", "Bearer " + pair.access_token};
  const auto list_on = [&](const std::string& id) {
    return call(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})",
                {bearer, {"mcp-session-id", id}, {"mcp-protocol-version", "2025-06-18"}})
        .status;
  };
  std::vector<std::string> ids;
  // Opens two sessions more than one person may hold. With a limit of 4, ids 0 to 5 are opened;
  // the fifth opening ends ids[1] and the sixth ends ids[2], because ids[0] was used in between.
  // That leaves 0, 3, 4 and 5. The checks read ids[3], so they need a limit of at least 2.
  for (std::size_t i = 0; i < mcp::SessionLimits{}.per_owner + 2; ++i) {
    const auto init = call(std::string(test::kMcpInitialize), {bearer});
    ASSERT_EQ(init.status, 200) << init.body;
    ids.emplace_back(*init.headers.get("mcp-session-id"));
    if (i == 0) continue;
    // Listing on the first session after every opening keeps it from being the least recently
    // used. The assertion stops the test at the opening that ended it, if one did.
    ASSERT_EQ(list_on(ids.front()), 200);  // the first stays in use
  }
  // Nothing is opened from here on, so these checks cannot push out a session themselves.
  EXPECT_EQ(list_on(ids.front()), 200);
  EXPECT_EQ(list_on(ids[1]), 404);
  EXPECT_EQ(list_on(ids[2]), 404);
  EXPECT_EQ(list_on(ids[3]), 200);
  EXPECT_EQ(list_on(ids.back()), 200);
}

// /mcp reads bodies as large as the file tools take, and only once the
// bearer token stands; the server's default limit is what it replaces.
TEST_F(McpGuard, BodiesAsLargeAsTheFileToolsTakeAreRead) {
  const auto session = test::signed_in_person("bulky");
  const auto pair = oauth::issue_token_pair(*state, session, test::kAuthClient);
  const std::pair<std::string, std::string> bearer{"authorization", "Bearer " + pair.access_token};
  // Makes a valid initialize message of exactly the given size. The closing brace is taken off, a
  // "_pad" member is opened, filled with x and closed again. If the text is 100 bytes after the
  // member is opened and 150 are wanted, 48 x are added and the last two bytes are the quote and
  // the brace. The comparison keeps the unsigned subtraction from wrapping round when the size is
  // too small; the text is then longer than asked.
  const auto padded = [](std::size_t size) {
    std::string body(test::kMcpInitialize);
    body.pop_back();
    body += R"(,"_pad":")";
    body.append(size > body.size() + 2 ? size - body.size() - 2 : 0, 'x');
    body += "\"}";
    return body;
  };
  struct Case {
    std::string name;
    std::size_t size;
    bool signed_in;
    int status;
  };
  // The limit itself still passes and one byte more does not. The last two rows have the same
  // size, so their different statuses show that the token is checked before the size of the body
  // matters.
  const Case cases[] = {
      {"three mebibytes", std::size_t{3} << 20, true, 200},
      {"the limit", kMcpBodyLimit, true, 200},
      {"past the limit", kMcpBodyLimit + 1, true, 413},
      {"past the limit without a token", kMcpBodyLimit + 1, false, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both branches must have the same type, so the empty list is spelled out in full; braces
    // alone would not compile in a conditional expression.
    auto request = test::mcp_post(
        padded(c.size), c.signed_in ? std::vector{bearer} : std::vector<std::pair<std::string, std::string>>{});
    // No server stands in front of the router here, so the limit it would put on the request is
    // set by hand. Without this the test would not show that the route raises it.
    request.set_body_limit(http::ServerOptions{}.default_body_limit);
    const auto r = test::run(router.handle(request));
    // Only the start of the body is printed, as these messages run to megabytes.
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
  }
}

TEST_F(McpGuard, ARevokedOrRetiredGrantsAccessTokensGetTheChallenge) {
  // The token and revoke routes join /mcp on the same router and the same state, so a grant ended
  // through them is the one the guard then looks at.
  auth_server::handlers::add_token_route(router, state);
  auth_server::handlers::add_revoke_route(router, state);
  // Puts the client id in front, so callers pass the remaining fields without a leading ampersand.
  const auto form = [&](std::string path, std::string body) {
    http::HeaderMap headers;
    headers.add("content-type", "application/x-www-form-urlencoded");
    http::Request request("POST", std::move(path), std::move(headers),
                          http::string_body("client_id=first-party&" + body));
    return test::run(router.handle(request));
  };
  // An answer object without the field gives an empty string, while a body that is not a JSON
  // object makes value() throw.
  const auto access_of = [](const http::Response& r) {
    return nlohmann::json::parse(r.body, nullptr, false).value("access_token", std::string());
  };
  const auto refresh_of = [](const http::Response& r) {
    return nlohmann::json::parse(r.body, nullptr, false).value("refresh_token", std::string());
  };
  const auto opens = [&](const std::string& access) {
    return call(std::string(test::kMcpInitialize), {{"authorization", "Bearer " + access}});
  };
  const auto session = test::signed_in_person("grantee");
  // A second grant of the same person, issued once before the cases and tried after each of them:
  // ending one grant must not end the others.
  const auto bystander = oauth::issue_token_pair(*state, session, test::kAuthClient);

  struct Case {
    std::string name;
    // Ends the grant of `pair`; the access tokens to try afterwards.
    std::function<std::vector<std::string>(const oauth::TokenResponse& pair)> end;
  };
  // Each entry ends the grant in its own way and returns the access tokens that must be dead
  // afterwards. The checks inside the entries use EXPECT, since a function that returns a value
  // cannot use ASSERT.
  const std::vector<Case> cases{
      {"its refresh token revoked",
       [&](const oauth::TokenResponse& pair) {
         EXPECT_EQ(form("/revoke", "token=" + pair.refresh_token).status, 200);
         return std::vector<std::string>{pair.access_token};
       }},
      {"the access token itself revoked",
       [&](const oauth::TokenResponse& pair) {
         EXPECT_EQ(form("/revoke", "token=" + pair.access_token).status, 200);
         // The refresh token of the grant goes with it.
         EXPECT_EQ(form("/token", "grant_type=refresh_token&refresh_token=" + pair.refresh_token).status, 400);
         return std::vector<std::string>{pair.access_token};
       }},
      {"a rotated refresh token presented again",
       [&](const oauth::TokenResponse& pair) {
         // The refresh token is used once as intended, which gives a second pair. The new access
         // token has to be tried now, because presenting the old refresh token again ends the
         // whole grant: the newest refresh token is then refused too, and both access tokens are
         // returned as dead.
         const auto rotated = form("/token", "grant_type=refresh_token&refresh_token=" + pair.refresh_token);
         EXPECT_EQ(rotated.status, 200) << rotated.body;
         EXPECT_EQ(opens(access_of(rotated)).status, 200);
         EXPECT_EQ(form("/token", "grant_type=refresh_token&refresh_token=" + pair.refresh_token).status, 400);
         EXPECT_EQ(form("/token", "grant_type=refresh_token&refresh_token=" + refresh_of(rotated)).status, 400);
         return std::vector<std::string>{pair.access_token, access_of(rotated)};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each case, since the case ends it. A session is opened with it first, so that
    // the check after the loop has one to try.
    const auto pair = oauth::issue_token_pair(*state, session, test::kAuthClient);
    const auto init = opens(pair.access_token);
    ASSERT_EQ(init.status, 200);
    const std::string id(init.headers.get("mcp-session-id").value_or(""));
    // The range is evaluated once, so the grant is ended before the first token is tried.
    for (const auto& access : c.end(pair)) {
      const auto r = opens(access);
      EXPECT_EQ(r.status, 401) << r.body;
      EXPECT_EQ(r.headers.get("www-authenticate"), std::optional<std::string_view>(test::kMcpChallenge));
    }
    // The session the grant opened is no way around it.
    const auto in_session = call(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})",
                                 {{"authorization", "Bearer " + pair.access_token},
                                  {"mcp-session-id", id},
                                  {"mcp-protocol-version", "2025-06-18"}});
    // A 401 and not a 404: the token is judged before the session id counts, so the client is sent
    // to sign in again.
    EXPECT_EQ(in_session.status, 401) << in_session.body;
    // Another grant of the same person stands.
    EXPECT_EQ(opens(bystander.access_token).status, 200);
  }
}

// While the database cannot be reached, a token that may well still stand
// is answered "try again", never with the challenge that sends a client to
// sign in again (and every connection of its grant to refresh at once).
TEST_F(McpGuard, ASessionThatCannotBeCheckedNowIsAnsweredUnavailable) {
  // Issued while the database can still be reached; only the check of the token is to meet the
  // outage.
  const auto pair = oauth::issue_token_pair(*state, test::signed_in_person("outage"), test::kAuthClient);
  const std::pair<std::string, std::string> bearer{"authorization", "Bearer " + pair.access_token};
  // Only the copy loses its database. The fixture's own state keeps its client, which the last
  // check of this test needs.
  auto cut_off = std::make_shared<oauth::AuthorizationState>(*state);
  const auto& live = state->root_client;
  // Nothing listens there.
  auto unreachable = db::make_client("http://127.0.0.1:" + std::to_string(test::free_port()), live.ns, live.database,
                                     live.customer, live.module_root, live.credentials, live.http, "");
  ASSERT_TRUE(unreachable) << unreachable.error().text();
  cut_off->root_client = std::move(*unreachable);
  http::Router down;
  add_mcp_route(down, cut_off, service);
  const auto at = [&](http::Router& where, std::vector<std::pair<std::string, std::string>> headers) {
    auto request = test::mcp_post(std::string(test::kMcpInitialize), headers);
    return test::run(where.handle(request));
  };

  const auto unavailable = at(down, {bearer});
  EXPECT_EQ(unavailable.status, 503) << unavailable.body;
  // The client is told when to come back, and the missing challenge keeps it from throwing away a
  // token that may still be good.
  EXPECT_EQ(unavailable.headers.get("retry-after"), std::optional<std::string_view>("5"));
  EXPECT_FALSE(unavailable.headers.get("www-authenticate").has_value());
  // A token that does not open is refused whatever the database does.
  const auto forged = at(down, {{"authorization", "Bearer kavro-at.forged"}});
  // This token fails before the database is needed, so the outage does not turn the refusal into a
  // 503.
  EXPECT_EQ(forged.status, 401);
  EXPECT_EQ(forged.headers.get("www-authenticate"), std::optional<std::string_view>(test::kMcpChallenge));
  // Where the database answers, the same token opens a session.
  EXPECT_EQ(at(router, {bearer}).status, 200);
}

// The token's identity and claims, and the module the request names, are
// what the session's tool calls run for.
TEST(McpSessionFactory, CallerStateIsTheAdmittedToken) {
  // The session is filled in by hand, with no database and no sign-in, because caller_state_of
  // works from the values it is given.
  sealing::UserSession token;
  token.subject = "user:ada";
  token.email = "ada@example.org";
  token.is_admin = true;
  token.audit_origin = "web_portal";
  token.caller_module = "docs";
  auto context = std::make_shared<const McpRequestContext>(
      McpRequestContext{"user:ada", std::string("docs"), "KAVRO", "https://kavro.test", "https://kavro.test"});
  const PreparedModuleAdmission admission{context, token, "root"};
  // The token names no module of its own yet, so the caller counts as authenticated in "root".
  const auto caller = caller_state_of(admission, "root");
  EXPECT_EQ(caller->authenticated_module, "root");
  EXPECT_EQ(caller->registry_root, "root");
  EXPECT_EQ(caller->default_module, std::optional<std::string>("docs"));
  // The one subject of the token fills all three of these fields.
  EXPECT_EQ(caller->user_record, "user:ada");
  EXPECT_EQ(caller->root_subject, "user:ada");
  EXPECT_EQ(caller->local_subject, "user:ada");
  EXPECT_EQ(caller->audit_origin, std::optional<std::string>("web_portal"));
  EXPECT_EQ(caller->caller_module, std::optional<std::string>("docs"));
  EXPECT_EQ(caller->email_claim, std::optional<std::string>("ada@example.org"));
  EXPECT_EQ(caller->admin_claim, std::optional<bool>(true));

  // A token that names its module is authenticated there, even though the request is still served
  // by "root".
  token.module = "docs-mod";
  token.is_admin = false;
  const auto elsewhere = caller_state_of(PreparedModuleAdmission{context, token, "root"}, "root");
  EXPECT_EQ(elsewhere->authenticated_module, "docs-mod");
  // Compared as an optional, so a claim of false is told from no claim at all.
  EXPECT_EQ(elsewhere->admin_claim, std::optional<bool>(false));
}

TEST(McpSessionFactory, RefusesASessionWithoutTheGuardsValues) {
  const auto factory = mcp_session_factory("/srv/modules", "", world_service());
  // Goes to the factory without passing the guard, so the request carries none of the values the
  // guard would attach.
  http::Request bare("POST", "/mcp", {}, http::string_body(""));
  auto refused = factory(bare);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "missing authenticated MCP request");
  // An empty value is enough to get past the first check, which shows that the factory asks for
  // the authenticated request first and for the prepared admission second. Neither case may open a
  // session.
  bare.extensions().insert(AuthenticatedMcpRequest{});
  refused = factory(bare);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "missing prepared module admission");
}

}  // namespace
}  // namespace kavro::mcp_endpoint
