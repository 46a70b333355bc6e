// Outbound connections against the front with the kernel schema: the save,
// list and remove functions, loading a bot's connections, use rules run in
// the caller's own session, and the secrets of a connection.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audit/tool_admission.hpp"
#include "audit_call_world.hpp"
#include "bot_mcp/connections.hpp"
#include "bot_mcp/secrets.hpp"
#include "bot_mcp/use_rule.hpp"
#include "connection_world.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "request/request_session.hpp"
#include "run_awaitable.hpp"

namespace kavro::bot_mcp {
namespace {

using test::admission_world;
using test::run;
using test::value_in;
using test::connection_world::admitted;
using test::connection_world::parsed;

// The function's value, or "error: " and the error text.
std::string call(const request::RequestSession& s, std::string_view function, std::string_view args) {
  // The arguments travel as a bound value, while the function name is pasted into the statement,
  // so `function` has to be a bare name such as "bot_mcp_save". Malformed JSON throws out of
  // `parsed` before the query is made.
  auto value = run(request::request_query(s, fmt::format("RETURN fn::{}($args);", function), {{"args", parsed(args)}}));
  // A refusal becomes plain text so that a test can search it for the expected message. A JSON
  // object starts with a brace, so the prefix keeps the two kinds of answer apart.
  if (!value) return "error: " + value.error().text();
  return json::write_compact(*value);
}

void make_bot(std::string_view name, std::string_view key, std::string_view owner) {
  // The values are pasted in unescaped: a single quote in the name or key would end the string
  // early, and the owner must be usable as a bare record id. Owner "om_owner" gives
  // user:agent_om_owner as the bot's database user and user:om_owner as its creator.
  value_in(admission_world().registry,
           fmt::format("CREATE bot SET name = '{}', key = '{}', db_user = user:agent_{}, created_by = user:{};", name,
                       key, owner, owner));
}

// A save answers the stored connection, never an error.
bool saved(const std::string& answer) {
  // The expectation prints the whole answer on failure, and the returned bool lets the caller stop
  // the test through ASSERT_TRUE. An error text fails the prefix, and so does an empty object.
  EXPECT_TRUE(answer.starts_with("{\"")) << answer;
  return answer.starts_with("{\"");
}

// Keeps the order of the loaded connections, which the comparisons below rely on. Each connection
// must hold a `name` string.
std::vector<std::string> names_of(const std::vector<BotConnection>& connections) {
  std::vector<std::string> names;
  for (const auto& c : connections) names.push_back(c.find("name")->as_string());
  return names;
}

TEST(McpConnectionsDb, SaveAssignLoadAndRemove) {
  // This session carries the successful calls of the test up to its end; the calls meant to be
  // refused go through sessions of their own.
  const auto admin = admitted("om_admin", true);
  test::make_root_user("om_owner", "om_owner", false);
  make_bot("OM Scout", "om-scout", "om_owner");
  make_bot("OM Quiet", "om-quiet", "om_owner");

  // Saved out of name order; one of the scout's connections is disabled.
  EXPECT_NE(call(admin, "bot_mcp_save", R"({"name":"omZed","url":"https://z.example/mcp","bot":" om scout "})")
                .find("\"name\":\"omzed\""),
            std::string::npos);
  // The saves spell the bot in different ways, yet the load below finds both omzed and omalpha on
  // the bot made as "OM Scout": case and outer blanks of a bot's name do not count.
  ASSERT_TRUE(saved(call(
      admin, "bot_mcp_save",
      R"({"name":"omalpha","url":"https://a.example/mcp","bot":"OM SCOUT","tools":["search"],"bearer":"tok-a"})")));
  ASSERT_TRUE(saved(call(admin, "bot_mcp_save",
                         R"({"name":"omoff","url":"https://o.example/mcp","bot":"OM Scout","enabled":false})")));
  // An explicit empty tool list is not the same as leaving `tools` out: omother allows no tool,
  // while omzed, saved without the member, allows every one.
  ASSERT_TRUE(saved(
      call(admin, "bot_mcp_save", R"({"name":"omother","url":"https://x.example/mcp","bot":"OM Quiet","tools":[]})")));

  const auto& w = admission_world();
  auto scout = run(load_bot_connections(w.root_client, " OM Scout "));
  ASSERT_TRUE(scout) << scout.error();
  // One exact comparison covers three rules: the disabled omoff is dropped, the other bot's
  // omother stays out, and the result is ordered by name although omzed was saved first. The order
  // also makes `front()` omalpha and `back()` omzed below.
  EXPECT_EQ(names_of(*scout), (std::vector<std::string>{"omalpha", "omzed"}));
  const auto& alpha = scout->front();
  EXPECT_EQ(json::write_compact(*alpha.find("tools")), R"(["search"])");
  EXPECT_TRUE(assignment_allows_tool(alpha.find("tools"), "search"));
  // Tool names are compared with case, unlike bot names.
  EXPECT_FALSE(assignment_allows_tool(alpha.find("tools"), "Search"));
  // The save left `allow_private` out, so this checks that the loaded connection still holds a
  // real boolean and not a null.
  EXPECT_EQ(alpha.find("allow_private")->kind(), json::Kind::kBool);
  // The key is "mcp_" followed by the connection's name; the secret is read back under this same
  // key further down.
  EXPECT_EQ(alpha.find("credential_key")->as_string(), "mcp_omalpha");
  // No rule was given in the save, so this is the default, which admits administrators only.
  EXPECT_EQ(alpha.find("use_rule")->as_string(), "mcp_use_admins");
  // A new assignment without tools allows every tool.
  EXPECT_TRUE(assignment_allows_tool(scout->back().find("tools"), "anything"));

  auto quiet = run(load_bot_connections(w.root_client, "om quiet"));
  ASSERT_TRUE(quiet);
  // This has to stop the test on failure, because `front()` below needs a vector that is not
  // empty.
  ASSERT_EQ(names_of(*quiet), (std::vector<std::string>{"omother"}));
  EXPECT_FALSE(assignment_allows_tool(quiet->front().find("tools"), "search"));

  auto nobody = run(load_bot_connections(w.root_client, "no such bot"));
  // An unknown bot gives a successful empty list, so a caller cannot tell a misspelt bot from one
  // without connections.
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->empty());

  // An empty bot name selects the connections of all bots, not none. The disabled omoff is missing
  // here too.
  auto all = run(load_bot_connections(w.root_client, ""));
  ASSERT_TRUE(all) << all.error();
  auto names = names_of(*all);
  // Connections outside this test's prefix are dropped before the exact comparison. Other tests in
  // this file also save names that begin with "om" (omoauth, omrows), so the comparison needs
  // those not to be stored yet.
  std::erase_if(names, [](const std::string& n) { return !n.starts_with("om"); });
  EXPECT_EQ(names, (std::vector<std::string>{"omalpha", "omother", "omzed"}));

  // The bearer token went to the secret store, not to the row.
  EXPECT_EQ(run(read_mcp_secret(w.root_client, "mcp_omalpha")).value_or(std::nullopt), "tok-a");

  // An update that leaves tools out keeps the allowlist; one that gives them replaces it.
  ASSERT_TRUE(saved(call(admin, "bot_mcp_save", R"({"name":"omalpha","bot":"om scout"})")));
  // The update gives neither a URL nor tools and still succeeds, since omalpha exists already. It
  // sorts before omzed, so it is still the first connection.
  EXPECT_EQ(json::write_compact(*run(load_bot_connections(w.root_client, "om scout"))->front().find("tools")),
            R"(["search"])");

  // Names and rules are checked; members may not write.
  // (A refused statement leaves a request session uncertain: each refusal gets its own.)
  EXPECT_NE(call(admitted("om_admin_bad", true), "bot_mcp_save", R"({"name":"om-bad","url":"https://a.example/"})")
                .find("connection name must be a letter, then letters or numbers, at most 32 characters"),
            std::string::npos);
  const auto member = admitted("om_member", false);
  EXPECT_NE(
      call(member, "bot_mcp_save", R"({"name":"omsneak","url":"https://a.example/"})").find("administrator required"),
      std::string::npos);

  const auto listed = parsed(call(admin, "bot_mcp_list", R"({"bot":"OM Quiet"})"));
  const auto& assignments = listed.find("assignments")->items();
  // Asking for one bot narrows both lists: omalpha and omzed are stored as well, but only omother
  // and its single assignment come back. The size must hold before element 0 is used.
  ASSERT_EQ(assignments.size(), 1u);
  EXPECT_EQ(assignments[0].find("bot")->as_string(), "OM Quiet");
  EXPECT_EQ(assignments[0].find("connection")->as_string(), "omother");
  // The empty allowlist has to survive as an empty array: were it dropped on the way, it would
  // read like an assignment that allows every tool.
  EXPECT_EQ(json::write_compact(*assignments[0].find("tools")), "[]");
  const auto& listed_connections = listed.find("connections")->items();
  ASSERT_EQ(listed_connections.size(), 1u);
  // omother was saved without a bearer token. Its `credential_key` is set all the same, so a key
  // in the row does not prove that a secret is stored.
  EXPECT_EQ(listed_connections[0].find("has_credential")->as_bool(), false);
  EXPECT_EQ(listed_connections[0].find("credential_key")->as_string(), "mcp_omother");

  // Removing a bot's assignment leaves the connection; removing the
  // connection takes its assignments and its credential.
  EXPECT_EQ(call(admin, "bot_mcp_remove", R"({"name":"omzed","bot":"om scout"})"),
            R"({"bot":"OM Scout","name":"omzed","removed":true})");
  EXPECT_EQ(names_of(*run(load_bot_connections(w.root_client, "om scout"))), (std::vector<std::string>{"omalpha"}));
  // Without a `bot` member the same function removes the connection itself, and the answer then
  // names no bot.
  EXPECT_EQ(call(admin, "bot_mcp_remove", R"({"name":"omalpha"})"), R"({"name":"omalpha","removed":true})");
  EXPECT_TRUE(run(load_bot_connections(w.root_client, "om scout"))->empty());
  // The fallback "?" stands for a failed read, so this passes only when the read succeeded and
  // found nothing.
  EXPECT_EQ(run(read_mcp_secret(w.root_client, "mcp_omalpha")).value_or("?"), std::nullopt);
}

TEST(McpConnectionsDb, SecretsOfAnOAuthConnection) {
  const auto admin = admitted("om_oauth_admin", true);
  ASSERT_TRUE(saved(call(admin, "bot_mcp_save", R"({"name":"omoauth","url":"https://o.example/mcp","auth":"oauth"})")));
  // The record is JSON kept as text. The reads below compare it as a string, so it must come back
  // exactly as stored, not parsed and written anew.
  const std::string record =
      R"({"client_id":"cid","token":{"access_token":"at-1","token_type":"Bearer","refresh_token":"rt-1"},"received_at":5})";
  // Built as values instead of going through `call`, which would need every quote inside the
  // record escaped.
  auto args =
      json::Value::object({{"name", json::Value::string("omoauth"), {}}, {"secret", json::Value::string(record), {}}});
  ASSERT_TRUE(run(request::request_query(admin, "RETURN fn::bot_mcp_store_secret($args);", {{"args", args}})));
  EXPECT_EQ(call(admin, "bot_mcp_store_client_secret", R"({"name":"omoauth","client_secret":"cs-1"})"),
            R"({"name":"omoauth","stored":true})");

  const auto& w = admission_world();
  auto connections = run(load_bot_connections(w.root_client, ""));
  ASSERT_TRUE(connections);
  const auto it =
      std::ranges::find_if(*connections, [](const auto& c) { return c.find("name")->as_string() == "omoauth"; });
  ASSERT_NE(it, connections->end());
  auto secrets = run(read_connection_secrets(w.root_client, *it));
  ASSERT_TRUE(secrets.has_value());
  auto got = *secrets;
  // Only the copy is sorted. `*secrets` keeps its own order for the position checks that follow.
  std::ranges::sort(got);
  // Four secrets and no more: the client id "cid" sits in the record but is not listed on its own.
  std::vector<std::string> want{record, "at-1", "rt-1", "cs-1"};
  std::ranges::sort(want);
  EXPECT_EQ(got, want);
  // The record's own tokens follow its text.
  const auto at = std::ranges::find(*secrets, record);
  ASSERT_NE(at, secrets->end());
  // Guards the two reads below. With four entries, the record must be at index 0 or 1 for `at + 2`
  // to stay inside.
  ASSERT_LT(at + 2, secrets->end());
  EXPECT_EQ(*(at + 1), "at-1");
  EXPECT_EQ(*(at + 2), "rt-1");

  // An empty client secret clears it; a refresh replaces the record.
  EXPECT_EQ(call(admin, "bot_mcp_store_client_secret", R"({"name":"omoauth","client_secret":""})"),
            R"({"name":"omoauth","stored":false})");
  auto refreshed = json::Value::object({{"name", json::Value::string("omoauth"), {}},
                                        {"secret", json::Value::string(R"({"token":{"access_token":"at-2"}})"), {}}});
  ASSERT_TRUE(run(request::request_query(admin, "RETURN fn::bot_mcp_store_refreshed($args);", {{"args", refreshed}})));
  // The row loaded earlier is reused: the secrets are looked up afresh on each call, so the row
  // need not be loaded again after a store.
  secrets = run(read_connection_secrets(w.root_client, *it));
  ASSERT_TRUE(secrets.has_value());
  // The exact list shows both changes at once: "cs-1" is gone, and "at-1" and "rt-1" went with the
  // replaced record. The new record has no refresh token, so its text and "at-2" are all that is
  // left.
  EXPECT_EQ(*secrets, (std::vector<std::string>{R"({"token":{"access_token":"at-2"}})", "at-2"}));

  // Members reach no secret, through the connection functions or the helper beneath them.
  EXPECT_NE(call(admitted("om_oauth_member", false), "bot_mcp_store_client_secret",
                 R"({"name":"omoauth","client_secret":"mine"})")
                .find("administrator required"),
            std::string::npos);
  // A second member, because the refusal just above used up the first one's session.
  auto member = admitted("om_oauth_member2", false);
  auto direct = run(request::request_query(member, "RETURN fn::bot_mcp_put_secret('mcp_omoauth', 'mine');"));
  ASSERT_FALSE(direct.has_value());
  EXPECT_NE(direct.error().text().find("administrator required"), std::string::npos);
  // Reading the secret back shows that the refused write changed nothing: the value is still the
  // refreshed record and not "mine".
  EXPECT_EQ(run(read_mcp_secret(w.root_client, "mcp_omoauth")).value_or(std::nullopt),
            R"({"token":{"access_token":"at-2"}})");

  // Without a credential key nothing is read.
  secrets = run(read_connection_secrets(w.root_client, parsed(R"({"name":"x"})")));
  ASSERT_TRUE(secrets.has_value());
  EXPECT_TRUE(secrets->empty());
}

// What the list endpoint refuses a member, the tables refuse too: a key in a
// connection's address never reaches a member's own queries.
TEST(McpConnectionsDb, OnlyAdministratorsReadConnectionRows) {
  const auto admin = admitted("om_rows_admin", true);
  const auto member = admitted("om_rows_member", false);
  // The owner of the bot is tested next to an unrelated member, to show that owning a bot gives no
  // sight of the connections assigned to it.
  const auto owner = admitted("om_rows_owner", false);
  make_bot("OM Rows", "om-rows", "om_rows_owner");
  ASSERT_TRUE(
      saved(call(admin, "bot_mcp_save",
                 R"({"name":"omrows","url":"https://r.example/mcp?api_key=QzKeyMarkerRowsXq","bot":"OM Rows"})")));
  struct Case {
    std::string_view sql;
    std::string_view marker;  // what only an administrator's answer holds
  };
  // Three ways to the same data: the whole row, the address followed through the record link of an
  // assignment, and a single field taken alone.
  const std::vector<Case> cases{
      {"RETURN SELECT * FROM bot_mcp WHERE name = 'omrows';", "QzKeyMarkerRowsXq"},
      {"RETURN SELECT *, connection.url AS url FROM bot_mcp_assignment WHERE connection = bot_mcp:omrows;",
       "QzKeyMarkerRowsXq"},
      {"RETURN SELECT VALUE credential_key FROM bot_mcp WHERE name = 'omrows';", "mcp_omrows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto as_admin = run(request::request_query(admin, std::string(c.sql)));
    ASSERT_TRUE(as_admin) << as_admin.error().text();
    // The administrator's answer comes first as a control. It proves that the row exists and the
    // query finds it, so an empty answer below can only come from the permissions.
    EXPECT_NE(json::write_compact(*as_admin).find(c.marker), std::string::npos);
    for (const auto* s : {&member, &owner}) {
      auto read = run(request::request_query(*s, std::string(c.sql)));
      // For members the read succeeds and returns no rows instead of failing. That is why both
      // sessions can be used again for the next case, where a refused statement would have left
      // them uncertain.
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(json::write_compact(*read), "[]");
    }
  }
  // The service still reads them for a member's bot through its own connection.
  auto loaded = run(load_bot_connections(admission_world().root_client, "om rows"));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(names_of(*loaded), (std::vector<std::string>{"omrows"}));
}

TEST(McpConnectionsDb, UseRulesRunInTheCallersSession) {
  const auto& w = admission_world();
  // The rules differ in what they return, and all may be run by anyone, so the outcome depends on
  // the answer alone. `mcp_use_missing` is left undefined on purpose. The scout rule also compares
  // `$auth.id`, which holds only if it runs in the session of om_rule_member.
  value_in(w.registry,
           "DEFINE FUNCTION OVERWRITE fn::mcp_use_open($args: object) { RETURN true; } PERMISSIONS FULL;"
           "DEFINE FUNCTION OVERWRITE fn::mcp_use_firsttrue($args: object) { RETURN [true, false]; } PERMISSIONS FULL;"
           "DEFINE FUNCTION OVERWRITE fn::mcp_use_firstfalse($args: object) { RETURN [false, true]; } PERMISSIONS FULL;"
           "DEFINE FUNCTION OVERWRITE fn::mcp_use_text($args: object) { RETURN 'true'; } PERMISSIONS FULL;"
           "DEFINE FUNCTION OVERWRITE fn::mcp_use_throws($args: object) { THROW 'no'; } PERMISSIONS FULL;"
           "DEFINE FUNCTION OVERWRITE fn::mcp_use_scout($args: object) { RETURN $args.caller_kind = 'bot' AND "
           "$args.bot = 'Scout' AND $args.connection = 'docs' AND $args.user = 'om_rule_member' AND "
           "$args.heartbeat = false AND $auth.id = user:om_rule_member; } PERMISSIONS FULL;"
           "RETURN true;");
  const auto admin = admitted("om_rule_admin", true);
  const auto member = admitted("om_rule_member", false);
  // Nothing here states a caller kind, yet the scout rule requires 'bot' and passes: the kind is
  // supplied by the evaluation.
  const UseRuleCall by_scout{"om_rule_member", "Scout", "docs", false};
  const UseRuleCall by_agent{"om_rule_member", "", "docs", false};
  struct Case {
    // Holds raw JSON, quotes included, so that a case can also be a bare null.
    std::string rule;  // the connection's use_rule, JSON
    bool member, admin;
  };
  // A null or malformed rule name falls back to the administrators' rule. An array is judged by
  // its first element, and the text 'true' is not the boolean. A rule that is missing or throws
  // denies everyone, administrators included.
  const std::vector<Case> cases{
      {R"("mcp_use_admins")", false, true},      {"null", false, true},
      {R"("mcp_use_X")", false, true},  // not a rule name: the default
      {R"("mcp_use_open")", true, true},         {R"("mcp_use_firsttrue")", true, true},
      {R"("mcp_use_firstfalse")", false, false}, {R"("mcp_use_text")", false, false},
      {R"("mcp_use_missing")", false, false},    {R"("mcp_use_throws")", false, false},
      {R"("mcp_use_scout")", true, false},  // sees the caller and the arguments
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    const auto connection = parsed(R"({"name":"docs","use_rule":)" + c.rule + "}");
    EXPECT_EQ(run(evaluate_connection_use_rule(by_scout, connection, member)), c.member);
    // The call still names om_rule_member while the session is the administrator's, so the scout
    // rule fails on `$auth.id` alone.
    EXPECT_EQ(run(evaluate_connection_use_rule(by_scout, connection, admin)), c.admin);
  }
  // The same user and session as in the passing case, but with an empty bot name, so the rule's
  // test for 'Scout' cannot hold.
  EXPECT_FALSE(run(evaluate_connection_use_rule(by_agent, parsed(R"({"use_rule":"mcp_use_scout"})"), member)));
  // Refused rules left both sessions usable.
  EXPECT_TRUE(run(request::request_query(member, "RETURN 1;")).has_value());
  // Evaluating the throwing and the undefined rule must not mark the caller's session, which has
  // to serve later queries.
  EXPECT_FALSE(member.is_uncertain());
  EXPECT_FALSE(admin.is_uncertain());
}

}  // namespace
}  // namespace kavro::bot_mcp
