// A caller's remote tools on the front with the kernel schema: the official
// SDK server on 127.0.0.1 (both private allowances on) saved as a
// connection, listed under model-visible names and called in audited rows,
// through the bot functions and the service's own connection-tool road;
// loopback fakes for servers that misbehave; the credential's decisions.

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async/task.hpp"
#include "async/timer.hpp"
#include "audit/tool_admission.hpp"
#include "audit_call_world.hpp"
#include "bot_mcp/connection_tools.hpp"
#include "bot_mcp/credential.hpp"
#include "connection_world.hpp"
#include "dispatch/connected_tools.hpp"
#include "env_guard.hpp"
#include "fake_http_server.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "log/logger.hpp"
#include "misbehaving_mcp_servers.hpp"
#include "request/request_session.hpp"
#include "run_awaitable.hpp"
#include "sdk_server.hpp"

namespace kavro::bot_mcp::listing_test {
namespace {

using njson = nlohmann::json;
using test::admission_world;
using test::FakeHttpServer;
using test::run;
using test::value_in;
using test::connection_world::admitted;
using test::connection_world::parsed;

// The bearer the SDK server is started with and the one saved on its connections. The tests search
// audit rows and warnings for this exact text, so it must stay unlikely to turn up there by
// chance.
constexpr std::string_view kToken = "ct-t0ken-kvleak-qwzmtrpx-9";

// Saves a connection or a bot's assignment under the session of s. A failure comes back as text
// starting with "error: ", and callers look for "error" anywhere in the result, so a connection
// name or url containing that word could fail a save that worked.
std::string save(const request::RequestSession& s, const njson& args) {
  // The arguments pass through their JSON text because the tests build them with nlohmann's type
  // while the query takes the program's own json::Value.
  auto value = run(request::request_query(s, "RETURN fn::bot_mcp_save($args);", {{"args", parsed(args.dump())}}));
  if (!value) return "error: " + value.error().text();
  return json::write_compact(*value);
}

// A lookup that fails for every host, so no test depends on real name resolution. Its message is
// part of what a test expects: the credential test finds "failed to resolve c.example" inside the
// refresh error.
NameLookup no_names() {
  return [](std::string host) -> boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
    co_return std::unexpected("failed to resolve " + host);
  };
}

// The common starting point for the options. Tests take a copy and change what they examine, such
// as the request limit, the listing deadline or the refresh function.
ConnectionToolOptions quick() {
  ConnectionToolOptions options;
  // Loopback servers answer at once; the bound is only for a loaded machine.
  options.outbound = OutboundOptions{std::chrono::seconds(30), no_names()};
  // Generous: a busy machine must not turn a listing into a missed deadline.
  options.listing_deadline = std::chrono::seconds(120);
  return options;
}

// Keeps the order of the listing, which the checks on the first and last name rely on. The prefix
// leaves out connections that other tests may have saved in the same world.
std::vector<std::string> names_of(const std::vector<njson>& definitions, std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& d : definitions) {
    const auto name = d["name"].get<std::string>();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// One SDK server and three bots serve the whole suite, so what a test saves stays there for the
// next one. Each test therefore uses connection names of its own, and looks for those instead of
// counting everything that is listed.
class ConnectionToolsDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = std::make_unique<test::SdkServer>(std::vector<std::string>{"--many", "--token", std::string(kToken)});
    // CT Scout and CT Narrow get the same connection with different tools. CT Watch is used by
    // both tests with failing servers, so its listing in the second can still include the
    // connections of the first.
    value_in(
        admission_world().registry,
        "CREATE bot SET name = 'CT Scout', key = 'ct-scout', db_user = user:agent_ct, created_by = user:ct_admin;"
        "CREATE bot SET name = 'CT Narrow', key = 'ct-narrow', db_user = user:agent_ct, created_by = user:ct_admin;"
        "CREATE bot SET name = 'CT Watch', key = 'ct-watch', db_user = user:agent_ct, created_by = user:ct_admin;");
  }
  // Ends the server with the suite; a static pointer would otherwise hold it until the program
  // exits.
  static void TearDownTestSuite() { server.reset(); }
  // This is one of two allowances for private addresses. The connection needs allow_private as
  // well, which is why the intranet connection below is left out although this variable is set.
  void SetUp() override { env.set("KAVRO_OUTBOUND_ALLOW_PRIVATE", "1"); }

  test::EnvGuard env;
  static inline std::unique_ptr<test::SdkServer> server;
};

TEST_F(ConnectionToolsDb, ABotListsAndCallsTheToolsOfItsConnections) {
  const auto admin = admitted("ct_admin", true);
  const auto member = admitted("ct_member", false);
  // No use_rule is given, so the default mcp_use_admins applies to this connection: the admin may
  // use it and the member may not.
  ASSERT_EQ(save(admin, {{"name", "ctdocs"},
                         {"url", server->url()},
                         {"bearer", kToken},
                         {"allow_private", true},
                         {"bot", "CT Scout"}})
                .find("error"),
            std::string::npos);
  // A second save under the same name gives only the other bot and its tool list; the url and the
  // bearer from the first save go on working for CT Scout. "missing" is not a tool of the server
  // and is absent from the listing below without causing an error.
  ASSERT_EQ(save(admin, {{"name", "ctdocs"}, {"bot", "CT Narrow"}, {"tools", {"echo", "missing"}}}).find("error"),
            std::string::npos);
  const auto& w = admission_world();
  const ConnectionAccess as_admin{w.root_client, admin};
  const ConnectionAccess as_member{w.root_client, member};

  // The bot was created as "CT Scout" and is asked for as "ct scout": its name is found regardless
  // of case.
  const auto listed = run(list_connection_tools(as_admin, "user:ct_admin", "ct scout", false, quick()));
  const auto names = names_of(listed, "mcp__ctdocs__");
  // An ASSERT, because the lines below index into the list and would read past the end of a short
  // one.
  ASSERT_EQ(names.size(), 32u) << server->told();
  EXPECT_EQ(names[0], "mcp__ctdocs__add");
  // The tool's own part may contain a double underscore too. The call table uses this name again
  // and gets "found kites", so the connection name ends at the first double underscore after the
  // prefix.
  EXPECT_EQ(names[3], "mcp__ctdocs__search__v2");
  EXPECT_EQ(names.back(), "mcp__ctdocs__tool_32");
  const auto echo = std::ranges::find_if(listed, [](const njson& d) { return d["name"] == "mcp__ctdocs__echo"; });
  ASSERT_NE(echo, listed.end());
  // The description quoted the stored token: the model sees the mark.
  EXPECT_EQ((*echo)["description"], "Echoes text (served for \u2022\u2022\u2022\u2022)");
  EXPECT_EQ((*echo)["input_schema"]["properties"]["text"]["type"], "string");
  // Exactly name, description and input_schema; no other field reaches the model.
  EXPECT_EQ(echo->size(), 3u);

  // The allowlist of another bot's assignment; the member's default rule.
  EXPECT_EQ(names_of(run(list_connection_tools(as_admin, "user:ct_admin", "CT Narrow", false, quick())), "mcp__"),
            std::vector<std::string>{"mcp__ctdocs__echo"});
  EXPECT_TRUE(run(list_connection_tools(as_member, "user:ct_member", "CT Scout", false, quick())).empty());
  // The record names a team, so no user id can be read from it. The listing is then empty instead
  // of failing, although the session itself belongs to the admin.
  EXPECT_TRUE(run(list_connection_tools(as_admin, "team:ct_admin", "CT Scout", false, quick())).empty());

  struct Case {
    const ConnectionAccess* access;
    std::string record, bot, tool;
    njson arguments;
    std::string want;  // the result text, or "!" and the error text
  };
  const std::string token(kToken);
  // The first case sends the token as an argument: the server echoes it and the result shows the
  // mark instead. A remote result with isError comes back as a value, not as an error, because the
  // call itself did take place.
  const std::vector<Case> cases{
      {&as_admin,
       "user:ct_admin",
       "CT Scout",
       "mcp__ctdocs__echo",
       {{"text", "hi " + token}},
       R"({"content":[{"text":"hi ••••","type":"text"}]})"},
      {&as_admin,
       "user:ct_admin",
       "CT Scout",
       "mcp__ctdocs__search__v2",
       {{"q", "kites"}},
       R"({"content":[{"text":"found kites","type":"text"}]})"},
      {&as_admin, "user:ct_admin", "CT Scout", "mcp__ctdocs__fail", njson::object(),
       R"({"content":[{"text":"it failed","type":"text"}],"isError":true})"},
      {&as_admin,
       "user:ct_admin",
       "CT Narrow",
       "mcp__ctdocs__add",
       {{"a", 1}, {"b", 2}},
       "!mcp tool add is not allowed on ctdocs"},
      {&as_admin, "user:ct_admin", "CT Scout", "mcp__nothere__echo", njson::object(),
       "!mcp connection nothere is not enabled"},
      {&as_member,
       "user:ct_member",
       "CT Scout",
       "mcp__ctdocs__echo",
       {{"text", "x"}},
       "!mcp connection ctdocs is not available"},
      {&as_admin, "user:ct_admin", "CT Scout", "mcp__ctdocs", njson::object(),
       "!mcp tool name is not valid: mcp__ctdocs"},
      {&as_admin, "team:ct_admin", "CT Scout", "mcp__ctdocs__echo", njson::object(), "!mcp call was not audited"},
  };
  // The order of the cases matters, as the audit rows are read back by position afterwards.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto called = run(call_connection_tool(*c.access, c.record, c.bot, c.tool, c.arguments, false, quick()));
    EXPECT_EQ(called ? *called : "!" + called.error(), c.want);
  }

  // One row per audited call, opened before the checks; the arguments
  // recorded without the token, the remote result never.
  const auto rows = test::audit_rows_of(w.registry, "ct_admin");
  std::vector<std::string> outbound;
  for (const auto& row : rows) {
    // Whole rows are kept as text, so that the search for the token at the end covers all of their
    // fields and not just the ones compared here.
    if (row["tool"].get<std::string>().starts_with("mcp__")) outbound.push_back(row.dump());
  }
  // Of the eight calls five leave a row for ct_admin: echo, search__v2, fail, the refused add and
  // the unknown connection, at positions 0 to 4. The member's call is recorded under ct_member,
  // and neither the malformed tool name nor the team record leaves a row.
  ASSERT_EQ(outbound.size(), 5u) << rows.dump();
  const auto first = njson::parse(outbound[0]);
  EXPECT_EQ(first["tool"], "mcp__ctdocs__echo");
  EXPECT_EQ(first["outcome"], "ok");
  // The outputs say just whether the remote tool was called; the text it returned is not in the
  // row.
  EXPECT_EQ(first["outputs"], (njson{{"called", true}}));
  EXPECT_EQ(first["inputs"]["arguments"]["text"], "hi \u2022\u2022\u2022\u2022");
  EXPECT_EQ(first["inputs"]["caller_kind"], "bot");
  EXPECT_EQ(first["inputs"]["use_rule"], "mcp_use_admins");
  EXPECT_EQ(njson::parse(outbound[2])["outcome"], "ok") << "a remote isError result was still called";
  const auto refused = njson::parse(outbound[3]);
  EXPECT_EQ(refused["outcome"], "error");
  EXPECT_EQ(refused["outputs"], (njson{{"called", false}}));
  EXPECT_EQ(refused["error"]["message"], "mcp tool add is not allowed on ctdocs");
  // No connection of that name was found, so there was no rule to record.
  EXPECT_EQ(njson::parse(outbound[4])["inputs"]["use_rule"], nullptr);
  for (const auto& row : outbound) EXPECT_EQ(row.find(kToken), std::string::npos) << row;
  const auto member_rows = test::audit_rows_of(w.registry, "ct_member");
  // The refused member has a row as well, since the row is opened before the rule is checked.
  ASSERT_EQ(member_rows.size(), 1u);
  EXPECT_EQ(member_rows[0]["outcome"], "error");
}

// The service's own MCP connection: an agent (no bot) lists every enabled
// connection's tools and calls them in a session of its own.
TEST_F(ConnectionToolsDb, AnAgentReachesTheToolsThroughItsOwnSession) {
  const auto context = test::root_user_context("ct_agent", true);
  // Admission gives the session that saves the connection. The calls through dispatch below take
  // the context instead of this session.
  auto admin = run(audit::admit_for_tool(context, "root"));
  ASSERT_TRUE(admin.has_value()) << admin.error();
  ASSERT_EQ(save(*admin, {{"name", "ctagent"}, {"url", server->url()}, {"bearer", kToken}, {"allow_private", true}})
                .find("error"),
            std::string::npos);
  const auto records = run(dispatch::discover_connection_tools(context, quick()));
  std::vector<std::string> names;
  for (const auto& r : records) {
    if (r["name"].get<std::string>().starts_with("mcp__ctagent__")) names.push_back(r["name"]);
  }
  ASSERT_EQ(names.size(), 32u) << server->told();
  // This road names the schema inputSchema, while the bot functions above return it as
  // input_schema.
  EXPECT_TRUE(records.front().contains("inputSchema"));

  auto answer = run(dispatch::call_connected_tool(context, "mcp__ctagent__echo", njson{{"text", "agent"}}, quick()));
  // Here the answer is always a tool result. The remote result travels as JSON text inside the
  // first content item, and a refusal, as for the member below, is isError with the message in the
  // same place.
  EXPECT_EQ(answer["isError"], false) << answer.dump();
  EXPECT_EQ(answer["content"][0]["text"], R"({"content":[{"text":"agent","type":"text"}]})");
  const auto member = test::root_user_context("ct_agent_member", false);
  answer = run(dispatch::call_connected_tool(member, "mcp__ctagent__echo", njson{{"text", "agent"}}, quick()));
  EXPECT_EQ(answer["isError"], true);
  EXPECT_EQ(answer["content"][0]["text"], "mcp connection ctagent is not available");
  const auto rows = test::audit_rows_of(admission_world().registry, "ct_agent");
  ASSERT_FALSE(rows.empty());
  // The member's call is recorded under its own user, so the last row of ct_agent is its echo
  // call. Without a bot the row holds null and the caller kind "agent".
  EXPECT_EQ(rows.back()["inputs"]["bot"], nullptr);
  EXPECT_EQ(rows.back()["inputs"]["caller_kind"], "agent");
}

// Every misbehaving server is left out with one warning; the others stay.
TEST_F(ConnectionToolsDb, ConnectionsThatCannotBeListedAreLeftOutWithOneWarning) {
  (void)log::install(log::InstallOptions{"warn", "warn", false});
  test::MisbehavingMcpServers servers;
  auto& redirect = servers.redirect;
  auto& silent = servers.silent;
  auto& endless = servers.endless;
  FakeHttpServer intranet([](const auto&) { return FakeHttpServer::Reply{200, ""}; });
  const auto admin = admitted("ct_warn", true);
  struct Saved {
    std::string name, url;
    bool allow_private;
  };
  // The working server comes last, so a listing that stopped at the first failure would show none
  // of its tools.
  const std::vector<Saved> connections{
      {"ctwarnredirect", redirect.url("/mcp"), true},
      {"ctwarnsilent", silent.url("/mcp"), true},
      {"ctwarnendless", endless.url("/mcp"), true},
      // A name that resolves only to a private address, without the allowance.
      {"ctwarnintranet", "https://intranet.test:" + std::to_string(intranet.port()) + "/mcp", false},
      {"ctwarnok", server->url(), true},
  };
  for (const auto& c : connections) {
    ASSERT_EQ(save(admin, {{"name", c.name},
                           {"url", c.url},
                           {"bearer", kToken},
                           {"allow_private", c.allow_private},
                           {"bot", "CT Watch"}})
                  .find("error"),
              std::string::npos);
  }
  auto options = quick();
  // Long enough that the answering server is listed on a loaded machine;
  // the silent and endless ones still run into it.
  options.outbound.timeout = std::chrono::seconds(20);
  // Answers for one host with a private address and fails for the others, so the intranet case
  // needs no real name service.
  options.outbound.lookup =
      [](std::string host) -> boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
    if (host == "intranet.test") co_return std::vector<std::string>{"10.0.0.5"};
    co_return std::unexpected("failed to resolve " + host);
  };
  const auto& w = admission_world();
  // The capture begins after the saves and ends right after the listing, so the warnings counted
  // below come from the listing alone.
  testing::internal::CaptureStderr();
  auto listed =
      run(list_connection_tools(ConnectionAccess{w.root_client, admin}, "user:ct_warn", "CT Watch", false, options));
  const std::string warnings = testing::internal::GetCapturedStderr();
  const auto listed_names = names_of(listed, "mcp__ctwarn");
  ASSERT_EQ(listed_names.size(), 32u) << server->told();
  EXPECT_EQ(listed_names.front(), "mcp__ctwarnok__add");
  for (const auto* name : {"ctwarnredirect", "ctwarnsilent", "ctwarnendless", "ctwarnintranet"}) {
    const std::string line = fmt::format("bot mcp tool list failed connection={}", name);
    const auto at = warnings.find(line);
    EXPECT_NE(at, std::string::npos) << warnings;
    // Searches again from just past the first hit, so a second warning for the same connection
    // fails here. If the line is missing altogether, at + 1 wraps to 0 and this check passes; the
    // one above reports that case.
    EXPECT_EQ(warnings.find(line, at + 1), std::string::npos) << "one warning each: " << warnings;
  }
  EXPECT_EQ(intranet.connections(), 0);
  // One request in all: the redirect did not lead back to this server, and the listing was not
  // tried again.
  EXPECT_EQ(redirect.requests().size(), 1u);
  EXPECT_EQ(warnings.find(kToken), std::string::npos);
}

// A standard server refuses a revoked token with 401 and a challenge: the
// stored refresh token gets one forced refresh, and the call goes through,
// though the stored token named no lifetime.
TEST_F(ConnectionToolsDb, ARefusedTokenIsRefreshedOnceAndTheCallGoesThrough) {
  // Offers a single tool, echo, for tools/list and answers any other request with the text
  // "through", which the call below expects.
  const auto answer = [](const njson& m) {
    return test::json_answer(m, m["method"] == "tools/list"
                                    ? njson{{"tools", {{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}}}}
                                    : njson{{"content", {{{"type", "text"}, {"text", "through"}}}}});
  };
  // The fake checks the bearer before anything else: a refused one is a
  // standard 401 with a challenge, for every request.
  test::FakeHttpServer guard([&](const FakeHttpServer::Request& r) {
    if (r.header("authorization") != "Bearer at-new") {
      FakeHttpServer::Reply refused{401, R"({"error":"invalid_token"})"};
      refused.headers = {
          {"WWW-Authenticate", R"(Bearer error="invalid_token", resource_metadata="http://127.0.0.1/x")"},
          {"Content-Type", "application/json"}};
      return refused;
    }
    FakeHttpServer::Reply relayed = [&] {
      const auto message = njson::parse(r.body, nullptr, false);
      // Messages without an id are notifications and get an empty 202, as do other methods than
      // POST. A body that is not JSON ends here too, because parse is told not to throw and
      // returns a value that is not an object.
      if (r.method != "POST" || !message.is_object() || !message.contains("id")) return FakeHttpServer::Reply{202, ""};
      if (message["method"] == "initialize") {
        auto init = test::json_answer(message, {{"protocolVersion", "2025-11-25"},
                                                {"capabilities", njson::object()},
                                                {"serverInfo", {{"name", "guarded"}, {"version", "1"}}}});
        init.headers.emplace_back("Mcp-Session-Id", "s1");
        return init;
      }
      return answer(message);
    }();
    return relayed;
  });
  const auto admin = admitted("ct_refresh_admin", true);
  ASSERT_EQ(save(admin, {{"name", "ctrefresh"}, {"url", guard.url("/mcp")}, {"auth", "oauth"}, {"allow_private", true}})
                .find("error"),
            std::string::npos);
  // Without expires_in the token is not due by the clock, old as received_at 1000 is. So at-old
  // really is sent, and the server's 401 is what brings about the refresh.
  const std::string record =
      R"({"client_id":"c","token":{"access_token":"at-old","token_type":"Bearer","refresh_token":"rt-1"},"received_at":1000})";
  auto args = json::Value::object(
      {{"name", json::Value::string("ctrefresh"), {}}, {"secret", json::Value::string(record), {}}});
  ASSERT_TRUE(run(request::request_query(admin, "RETURN fn::bot_mcp_store_secret($args);", {{"args", args}})));

  auto options = quick();
  int grants = 0;
  // Stands in for the authorization server and counts its grants. It returns a complete record,
  // not just a token, because the result replaces the stored one.
  options.credential.refresh =
      [&grants](const db::DbClient&, const BotConnection&,
                const json::Value&) -> boost::asio::awaitable<std::expected<json::Value, std::string>> {
    ++grants;
    co_return parsed(
        R"({"client_id":"c","token":{"access_token":"at-new","token_type":"Bearer","refresh_token":"rt-2"},"received_at":2000})");
  };
  const auto& w = admission_world();
  const ConnectionAccess access{w.root_client, admin};
  // The empty bot name makes this a call by an agent, so the connection needs no assignment to a
  // bot.
  auto called = run(call_connection_tool(access, "user:ct_refresh_admin", "", "mcp__ctrefresh__echo", njson::object(),
                                         false, options));
  ASSERT_TRUE(called.has_value()) << called.error();
  EXPECT_EQ(*called, R"({"content":[{"text":"through","type":"text"}]})");
  EXPECT_EQ(grants, 1);
  // The listing refreshes on the same refusal: the new token is stored now.
  auto listed = run(list_connection_tools(access, "user:ct_refresh_admin", "", false, options));
  EXPECT_EQ(names_of(listed, "mcp__ctrefresh__"), std::vector<std::string>{"mcp__ctrefresh__echo"});
  // The server accepts no token but at-new, so a listing that succeeds without another grant must
  // have read the record stored by the call before it.
  EXPECT_EQ(grants, 1);
}

// A server that never answers costs a listing its deadline, not its
// requests' time limit: the others are listed, it is left out and named.
TEST_F(ConnectionToolsDb, ASilentServerIsLeftOutAtTheListingDeadline) {
  (void)log::install(log::InstallOptions{"warn", "warn", false});
  test::MisbehavingMcpServers servers;
  const auto admin = admitted("ct_deadline", true);
  for (const auto& [name, url] : {std::pair<std::string, std::string>{"ctdeadsilent", servers.silent.url("/mcp")},
                                  std::pair<std::string, std::string>{"ctdeadok", server->url()}}) {
    ASSERT_EQ(
        save(admin, {{"name", name}, {"url", url}, {"bearer", kToken}, {"allow_private", true}, {"bot", "CT Watch"}})
            .find("error"),
        std::string::npos);
  }
  auto options = quick();
  // Ten minutes for a request against 20 s for the listing: the request limit cannot be what ends
  // the wait for the silent server.
  options.outbound.timeout = std::chrono::milliseconds(600'000);
  // Long enough for the healthy server to list on a loaded machine; the
  // silent one never answers, so only the deadline ends its wait.
  options.listing_deadline = std::chrono::milliseconds(20'000);
  const auto& w = admission_world();
  testing::internal::CaptureStderr();
  auto listed = run(
      list_connection_tools(ConnectionAccess{w.root_client, admin}, "user:ct_deadline", "CT Watch", false, options));
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(names_of(listed, "mcp__ctdeadok__").size(), 32u) << server->told();
  EXPECT_TRUE(names_of(listed, "mcp__ctdeadsilent__").empty());
  // The figure in the warning is the deadline set above, in milliseconds, so the two have to be
  // changed together.
  EXPECT_NE(warnings.find("connection=ctdeadsilent error=\"no listing within 20000 ms\""), std::string::npos)
      << warnings;
}

TEST(ConnectionCredential, BearerOAuthAndUnknownKinds) {
  const auto admin = admitted("ct_cred", true);
  const auto& w = admission_world();
  // This first save stores the bearer as plain text. The cases before the first store() read that
  // text, the later ones a token record in its place.
  ASSERT_EQ(save(admin, {{"name", "ctcred"}, {"url", "https://c.example/mcp"}, {"bearer", "plain-tok"}}).find("error"),
            std::string::npos);
  // The doubled braces are fmt's way of writing a single one. The extra text goes inside the token
  // object right after token_type, so it has to begin with a comma.
  const auto record = [](std::string_view extra) {
    return fmt::format(
        R"({{"client_id":"c","token":{{"access_token":"at-1","token_type":"Bearer"{}}},"received_at":1000}})", extra);
  };
  const auto store = [&](const std::string& secret) {
    auto args =
        json::Value::object({{"name", json::Value::string("ctcred"), {}}, {"secret", json::Value::string(secret), {}}});
    // A failed ASSERT leaves just this lambda; the test goes on with the secret stored before.
    ASSERT_TRUE(run(request::request_query(admin, "RETURN fn::bot_mcp_store_secret($args);", {{"args", args}})));
  };
  const auto credential = [&](std::string_view auth, bool force, std::uint64_t now) {
    const auto connection = parsed(fmt::format(R"({{"name":"ctcred","credential_key":"mcp_ctcred"{}}})", auth));
    CredentialOptions options;
    options.now = [now] { return now; };
    options.outbound.lookup = no_names();
    auto got = run(connection_credential(w.root_client, connection, force, options));
    return got ? got->value_or("<none>") : "!" + got.error();
  };
  EXPECT_EQ(credential("", false, 0), "plain-tok");
  EXPECT_EQ(credential(R"(,"auth":"bearer")", false, 0), "plain-tok");
  EXPECT_EQ(credential(R"(,"auth":null)", false, 0), "plain-tok");
  // A kind the service does not know gets nothing, whatever is stored.
  EXPECT_EQ(credential(R"(,"auth":"OAuth")", false, 0), "<none>");
  EXPECT_EQ(credential(R"(,"auth":7)", false, 0), "<none>");
  // The stored text is still the plain bearer, which is no token record: there is neither an
  // access token to use nor a refresh token to trade in.
  EXPECT_EQ(credential(R"(,"auth":"oauth")", false, 0), "!mcp connection ctcred needs a new sign-in");

  store(record(R"(,"expires_in":3600,"refresh_token":"rt-1")"));
  // Received at 1000 with a lifetime of 3600, the token is due from 1000 + 3600 - 30 = 4570, so at
  // 1100 it is handed out as stored.
  EXPECT_EQ(credential(R"(,"auth":"oauth")", false, 1100), "at-1");
  // Due, or refused by the server: the refresh is tried, here against a
  // server whose name does not resolve.
  EXPECT_EQ(credential(R"(,"auth":"oauth")", false, 4570), "!mcp connection ctcred has no url");
  // At 1100 the token is still fresh, so force alone starts this refresh. It gets as far as
  // resolving the host, where the lookup fails.
  EXPECT_EQ(credential(R"(,"auth":"oauth","url":"https://c.example/mcp")", true, 1100),
            "!oauth refresh failed: HTTP error: failed to resolve c.example");
  EXPECT_EQ(credential(R"(,"auth":"OAuth")", false, 1100), "<none>");

  // A refresher: its record is stored and its token handed out.
  const auto connection = parsed(R"({"name":"ctcred","credential_key":"mcp_ctcred","auth":"oauth"})");
  CredentialOptions options;
  // At 4570 the stored at-1 has just become due. The new record is received at 4570 and lasts 3600
  // s, so it is due from 8140 and the second call, at the same time, finds it fresh.
  options.now = [] { return std::uint64_t{4570}; };
  int grants = 0;
  options.refresh = [&grants](const db::DbClient&, const BotConnection&,
                              const json::Value&) -> boost::asio::awaitable<std::expected<json::Value, std::string>> {
    ++grants;
    co_return parsed(
        R"({"client_id":"c","token":{"access_token":"at-2","token_type":"Bearer","expires_in":3600,"refresh_token":"rt-2"},"received_at":4570})");
  };
  auto got = run(connection_credential(w.root_client, connection, false, options));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->value_or(""), "at-2");
  EXPECT_EQ(grants, 1);
  // Fresh now: used without another grant.
  got = run(connection_credential(w.root_client, connection, false, options));
  EXPECT_EQ(got->value_or(""), "at-2");
  // Still one grant: the second call took at-2 from the stored record, so the first one must have
  // saved it.
  EXPECT_EQ(grants, 1);
}

// Refreshes wait for each other only on the same credential: a slow
// authorization server holds back its own connection, not another one.
TEST(ConnectionCredential, ASlowRefreshHoldsBackOnlyItsOwnConnection) {
  const auto admin = admitted("ct_slow", true);
  const auto& w = admission_world();
  const std::string record =
      R"({"client_id":"c","token":{"access_token":"at-1","token_type":"Bearer","refresh_token":"rt-1"},"received_at":1000})";
  for (const auto* name : {"ctslowa", "ctslowb"}) {
    ASSERT_EQ(save(admin, {{"name", name}, {"url", "https://s.example/mcp"}, {"auth", "oauth"}}).find("error"),
              std::string::npos);
    auto args =
        json::Value::object({{"name", json::Value::string(name), {}}, {"secret", json::Value::string(record), {}}});
    ASSERT_TRUE(run(request::request_query(admin, "RETURN fn::bot_mcp_store_secret($args);", {{"args", args}})));
  }
  // Both flags are shared with the refresh function, whose lambda holds copies of the pointers.
  // started tells that a's refresh is running, released lets it finish.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto released = std::make_shared<std::atomic<bool>>(false);
  CredentialOptions slow;
  slow.refresh = [started, released](
                     const db::DbClient&, const BotConnection&,
                     const json::Value&) -> boost::asio::awaitable<std::expected<json::Value, std::string>> {
    started->store(true);
    while (!released->load()) co_await async::sleep_for(std::chrono::milliseconds(5));
    co_return parsed(R"({"client_id":"c","token":{"access_token":"at-a","token_type":"Bearer"},"received_at":2000})");
  };
  // Answers at once and with a token of its own, at-b, so a mix-up of the two connections would
  // show in the result.
  CredentialOptions quick_refresh;
  quick_refresh.refresh = [](const db::DbClient&, const BotConnection&,
                             const json::Value&) -> boost::asio::awaitable<std::expected<json::Value, std::string>> {
    co_return parsed(R"({"client_id":"c","token":{"access_token":"at-b","token_type":"Bearer"},"received_at":2000})");
  };
  const auto a = parsed(R"({"name":"ctslowa","credential_key":"mcp_ctslowa","auth":"oauth"})");
  const auto b = parsed(R"({"name":"ctslowb","credential_key":"mcp_ctslowb","auth":"oauth"})");
  // Runs a's refresh in the background, starts b's while the first is held, and only then lets a
  // finish. The locals are captured by reference, which works because run() returns after the
  // scenario has ended.
  auto scenario = [&]() -> boost::asio::awaitable<std::pair<bool, std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Forced, since the record has no lifetime and would otherwise be used without a refresh.
    // Spawned instead of awaited, because awaiting it here would wait for a release that comes
    // further down.
    auto first = async::spawn(ex, connection_credential(w.root_client, a, true, slow));
    while (!started->load()) co_await async::sleep_for(std::chrono::milliseconds(5));
    std::string got_b;
    // The result goes out through got_b because the timed wait reports just whether the work was
    // done in time.
    auto second = [&]() -> boost::asio::awaitable<void> {
      auto got = co_await connection_credential(w.root_client, b, true, quick_refresh);
      got_b = got ? got->value_or("<none>") : "!" + got.error();
    };
    // A generous wait for b; a's refresh is still held while it runs.
    const bool b_done = co_await async::within(second(), std::chrono::seconds(60));
    // Has to come before the join, which would otherwise wait forever for the held refresh. It
    // runs even when b missed its time, so a failure is reported instead of hanging the test.
    released->store(true);
    auto joined = co_await first.join();
    // Three layers are unwrapped: the outcome of the join, the credential or its error, and the
    // optional token, which compares unequal to "at-a" when it is empty.
    EXPECT_TRUE(joined && *joined && **joined == "at-a");
    co_return std::pair{b_done, got_b};
  };
  const auto [b_done, got_b] = run(scenario());
  EXPECT_TRUE(b_done) << "the second connection waited for the first one's refresh";
  EXPECT_EQ(got_b, "at-b");
}

}  // namespace
}  // namespace kavro::bot_mcp::listing_test
