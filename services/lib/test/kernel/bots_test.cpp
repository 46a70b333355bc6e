// Bots, conversations, standing approvals and heartbeats: the module tables
// and functions the service's bot, conversation and scheduler code call.

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kernel_test_fixture.hpp"
#include "repo_notes.hpp"

namespace kavro::test {
namespace {

using njson = nlohmann::json;
using ::testing::HasSubstr;

constexpr std::string_view kKeyUsedForOtherWords = "delivery key was sent before with other words";

class BotsTest : public KernelTest {
 protected:
  // A bot created by the person, with its own agent account.
  void make_bot() {
    person();
    agent();
    root("CREATE bot:scribe SET name = 'Scribe', key = 'scribe', db_user = user:agent, created_by = user:person;");
  }
};

TEST_F(BotsTest, BotFolderBelongsToItsAccountAndCreator) {
  make_bot();
  const auto other =
      create_and_sign_in(NewUser{.key = "other", .email = "other@example.com", .password = "long-password"});
  struct Case {
    const Principal* who;
    std::string_view path, need;
    bool want;
  };
  const std::vector<Case> cases{
      {&agent(), "bots/scribe/notes.md", "write", true}, {&person(), "bots/scribe/README.md", "write", true},
      {&other, "bots/scribe/README.md", "file", false},  {&other, "bots/scribe/", "summary", false},
      {&agent(), "bots/other-bot/x.md", "file", false},  {&person(), "bots/", "file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " as " + c.who->id);
    EXPECT_EQ(as_value(*c.who, "RETURN fn::bot_path_granted(" + sql_text(c.path) + ", " + sql_text(c.need) + ");"),
              c.want);
  }
  // An ordinary path grant opens a bot folder to someone else.
  root("CREATE access_grant SET user = user:other, path_prefix = 'bots/scribe/', access = 'file', enabled = true;");
  EXPECT_EQ(as_value(other, "RETURN fn::bot_path_granted('bots/scribe/README.md', 'file');"), true);
  EXPECT_EQ(as_value(other, "RETURN fn::bot_path_granted('bots/scribe/README.md', 'write');"), false);
}

TEST_F(BotsTest, ListsAndReadsBots) {
  make_bot();
  root(
      "CREATE bot:quill SET name = 'Quill', key = 'quill', db_user = user:agent, created_by = user:person, archived = "
      "true;");
  root("CREATE bot_turn:t1 SET bot = bot:scribe, actor = user:person, status = 'done';");
  const auto page = as_value(person(), "RETURN fn::bot_list({ limit: 50, after: '', include_archived: false });");
  ASSERT_EQ(page["bots"].size(), 1u);
  EXPECT_EQ(page["bots"][0]["name"], "Scribe");
  EXPECT_FALSE(page.contains("next"));  // NONE members are left out
  const auto first = as_value(person(), "RETURN fn::bot_list({ limit: 1, after: '', include_archived: true });");
  EXPECT_EQ(first["bots"][0]["key"], "quill");
  EXPECT_EQ(first["next"], "quill");
  EXPECT_EQ(as_value(person(),
                     "RETURN fn::bot_list({ limit: 1, after: 'quill', include_archived: true });")["bots"][0]["key"],
            "scribe");
  const auto bot = as_value(person(), "RETURN fn::bot_read({ name: 'Scribe', limit: 50, legacy: false });");
  EXPECT_EQ(bot["key"], "scribe");
  ASSERT_EQ(bot["turns"].size(), 1u);
  EXPECT_EQ(bot["turns"][0]["id"], "bot_turn:t1");
  EXPECT_THAT(first_error(as(person(), "RETURN fn::bot_read({ name: 'Nobody', limit: 50, legacy: false });")),
              HasSubstr("bot not found"));
}

TEST_F(BotsTest, LookupRowsMirrorTheBots) {
  make_bot();
  EXPECT_EQ(root_value("SELECT VALUE [name, db_user] FROM ONLY bot_waker_lookup:scribe;"),
            njson::array({"Scribe", "user:agent"}));
  root("UPDATE bot:scribe SET name = 'Quill', archived = true;");
  EXPECT_EQ(root_value("SELECT VALUE [name, archived] FROM ONLY bot_waker_lookup:scribe;"),
            njson::array({"Quill", true}));
  // A lookup row that points a bot's name at another account is refused.
  EXPECT_THAT(first_error(SqlAnswer{200, root_raw("UPDATE bot_waker_lookup:scribe SET db_user = user:person;")}),
              HasSubstr("bot lookup does not match its bot"));
  root("DELETE bot:scribe;");
  EXPECT_EQ(root_value("RETURN count(SELECT * FROM bot_waker_lookup);"), 0);
}

TEST_F(BotsTest, OnlyTheAskerCreatorOrAdministratorStopsATurn) {
  make_bot();
  const auto other =
      create_and_sign_in(NewUser{.key = "other", .email = "other@example.com", .password = "long-password"});
  root("CREATE bot_turn:t1 SET bot = bot:scribe, actor = user:admin, status = 'open';");
  admin();
  EXPECT_THAT(first_error(as(other, "RETURN fn::bot_stop({ turn: 'bot_turn:t1' });")), HasSubstr("turn not found"));
  EXPECT_EQ(root_value("SELECT VALUE stop FROM ONLY bot_turn:t1;"), false);
  EXPECT_EQ(as_value(person(), "RETURN fn::bot_stop({ turn: 'bot_turn:t1' });"), njson({{"turn", "bot_turn:t1"}}));
  EXPECT_EQ(root_value("SELECT VALUE stop FROM ONLY bot_turn:t1;"), true);
  root("UPDATE bot_turn:t1 SET status = 'done';");
  EXPECT_TRUE(as_value(admin(), "RETURN fn::bot_stop({ turn: 'bot_turn:t1' });")["turn"].is_null());
}

TEST_F(BotsTest, ConversationsAreSeenOnlyByTheirParticipants) {
  make_bot();
  const auto other =
      create_and_sign_in(NewUser{.key = "other", .email = "other@example.com", .password = "long-password"});
  const auto opened = as_value(person(), "RETURN fn::conversation_open({ participants: ['bot:scribe'] });");
  ASSERT_EQ(opened["created"], true);
  const auto channel = opened["id"].get<std::string>();
  // The same direct message is reused.
  EXPECT_EQ(as_value(person(), "RETURN fn::conversation_open({ participants: ['bot:scribe'] });")["id"], channel);

  const auto sent =
      as_value(person(), "RETURN fn::message_send({ channel: " + sql_text(channel) + ", body: 'hello' });");
  EXPECT_EQ(sent["seq"], 1);
  EXPECT_EQ(
      as_value(person(), "RETURN fn::message_send({ channel: " + sql_text(channel) + ", body: 'again' });")["seq"], 2);
  // Positions keep counting however the engine orders the index (it once
  // handed out a taken position and lost the message).
  for (int seq = 3; seq <= 6; ++seq) {
    EXPECT_EQ(
        as_value(person(), "RETURN fn::message_send({ channel: " + sql_text(channel) + ", body: 'more' });")["seq"],
        seq);
  }
  // The bot's agent account takes part; someone else does not see it.
  EXPECT_EQ(as_value(agent(), "RETURN count(SELECT * FROM channel_message);"), 6);
  EXPECT_EQ(as_value(other, "RETURN count(SELECT * FROM channel_message);"), 0);
  EXPECT_THAT(first_error(as(other, "RETURN fn::message_send({ channel: " + sql_text(channel) + ", body: 'x' });")),
              HasSubstr("This conversation is not available to your account."));

  // Read positions only move forward.
  const auto first =
      root_value("SELECT VALUE <string>id FROM ONLY channel_message WHERE seq = 1 LIMIT 1;").get<std::string>();
  const auto second =
      root_value("SELECT VALUE <string>id FROM ONLY channel_message WHERE seq = 2 LIMIT 1;").get<std::string>();
  EXPECT_EQ(as_value(person(), "RETURN fn::conversation_read({ channel: " + sql_text(channel) +
                                   ", message: " + sql_text(second) + " });")["seq"],
            2);
  EXPECT_EQ(as_value(person(), "RETURN fn::conversation_read({ channel: " + sql_text(channel) +
                                   ", message: " + sql_text(first) + " });")["seq"],
            2);
}

TEST_F(BotsTest, StandingApprovalsBelongToOneAccount) {
  const njson args{{"module", "root"}, {"tool", "read_file"}, {"native", true}};
  EXPECT_EQ(as_value(person(), "RETURN fn::tool_is_always_allowed(" + args.dump() + ");"), false);
  const auto receipt = as_value(person(), "RETURN fn::tool_always_allow(" + args.dump() + ");");
  EXPECT_EQ(receipt["tool"], "read_file");
  EXPECT_EQ(as_value(person(), "RETURN fn::tool_always_allow(" + args.dump() + ");")["id"], receipt["id"]);
  EXPECT_EQ(as_value(person(), "RETURN fn::tool_is_always_allowed(" + args.dump() + ");"), true);
  EXPECT_EQ(as_value(admin(), "RETURN fn::tool_is_always_allowed(" + args.dump() + ");"), false);
}

TEST_F(BotsTest, HeartbeatClaimsRunsAndSchedules) {
  admin();  // run_as must name an account of the module
  root(
      "CREATE heartbeat:daily SET path = 'system/heartbeats/daily.md', every = 1h, bot = 'Scribe', "
      "instruction = 'tidy up', run_as = 'user:admin';");
  // The scheduling event sets the first due time one interval ahead.
  EXPECT_GT(root_value("RETURN fn::heartbeat_next_unix();").get<long long>(),
            root_value("RETURN time::unix(time::now());").get<long long>());
  EXPECT_EQ(root_value("RETURN fn::heartbeat_claim_due('w1', 32);"), njson::array());

  root("UPDATE heartbeat:daily SET next_run_at = time::now() - 1s;");
  const auto claims = root_value("RETURN fn::heartbeat_claim_due('w1', 32);");
  ASSERT_EQ(claims.size(), 1u);
  const auto task = claims[0].get<std::string>();
  EXPECT_EQ(root_value("RETURN fn::heartbeat_claim_due('w2', 32);"), njson::array());
  EXPECT_EQ(root_value("RETURN fn::heartbeat_prepare(" + sql_text(task) + ", 'w2');")["state"], "gone");
  const auto run = root_value("RETURN fn::heartbeat_prepare(" + sql_text(task) + ", 'w1');");
  EXPECT_EQ(run["state"], "ready");
  EXPECT_EQ(run["bot"], "Scribe");
  EXPECT_EQ(run["instruction"], "tidy up");
  EXPECT_EQ(run["run_as"], "user:admin");
  root("RETURN fn::heartbeat_finish(" + sql_text(task) + ", 'w1', type::record(" +
       sql_text(run["run"].get<std::string>()) + "), 'ok', 'done', NONE, true);");
  EXPECT_EQ(root_value("SELECT VALUE [status, result, condition] FROM ONLY heartbeat_run LIMIT 1;"),
            njson::array({"ok", "done", true}));
  EXPECT_EQ(root_value("RETURN count(SELECT * FROM heartbeat_task);"), 0);
  EXPECT_GT(root_value("RETURN fn::heartbeat_next_unix();").get<long long>(),
            root_value("RETURN time::unix(time::now());").get<long long>());

  // Record sessions cannot drive the scheduler.
  EXPECT_NE(first_error(as(admin(), "RETURN fn::heartbeat_claim_due('w1', 32);")), "");
  EXPECT_EQ(
      root_value("RETURN [fn::heartbeat_file_path('system/heartbeats/a.md'), "
                 "fn::heartbeat_file_path('system/heartbeats/../a.md'), fn::heartbeat_file_path('system/a.md')];"),
      njson::array({true, false, false}));
}

// The service signs in as whatever account run_as names, so the row is only
// as trustworthy as its writer: a member schedules runs as themselves only,
// an administrator as any account of the module, nobody as a stranger.
TEST_F(BotsTest, HeartbeatRunAsIsTheWritersOwnUnlessAdministrator) {
  person();
  agent();
  struct Case {
    std::string_view name;
    const Principal* who;
    std::string_view sql;
    bool allowed;
  };
  const std::vector<Case> cases{
      {"member as self", &person(),
       "CREATE heartbeat:mine SET path = 'system/heartbeats/mine.md', run_as = 'user:person';", true},
      {"member as another member", &person(),
       "CREATE heartbeat:theirs SET path = 'system/heartbeats/theirs.md', run_as = 'user:agent';", false},
      {"member as the administrator", &person(),
       "CREATE heartbeat:boss SET path = 'system/heartbeats/boss.md', run_as = 'user:admin';", false},
      {"member without run_as", &person(), "CREATE heartbeat:none SET path = 'system/heartbeats/none.md';", false},
      {"member turns own row into another's", &person(), "UPDATE heartbeat:mine SET run_as = 'user:agent';", false},
      {"member takes over the administrator's row", &person(), "UPDATE heartbeat:admins SET run_as = 'user:person';",
       false},
      {"member deletes the administrator's row", &person(), "DELETE heartbeat:admins;", false},
      {"administrator as a member", &admin(),
       "CREATE heartbeat:for_agent SET path = 'system/heartbeats/for_agent.md', run_as = 'user:agent';", true},
      {"administrator as a stranger", &admin(),
       "CREATE heartbeat:ghost SET path = 'system/heartbeats/ghost.md', run_as = 'user:nobody';", false},
      {"administrator with a non-user reference", &admin(),
       "CREATE heartbeat:svc SET path = 'system/heartbeats/svc.md', run_as = 'module_service:dedidiv';", false},
      {"administrator with garbage", &admin(),
       "CREATE heartbeat:junk SET path = 'system/heartbeats/junk.md', run_as = 'user:';", false},
  };
  root("CREATE heartbeat:admins SET path = 'system/heartbeats/admins.md', run_as = 'user:admin';");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = root_value("SELECT id, run_as FROM heartbeat ORDER BY id;");
    const auto answer = as(*c.who, c.sql);
    const auto after = root_value("SELECT id, run_as FROM heartbeat ORDER BY id;");
    if (c.allowed) {
      EXPECT_EQ(first_error(answer), "");
      EXPECT_NE(before, after);
    } else {
      EXPECT_EQ(before, after) << answer.body.dump();
    }
  }
  EXPECT_EQ(root_value("RETURN (SELECT VALUE run_as FROM ONLY heartbeat:mine);"), "user:person");
  EXPECT_EQ(root_value("RETURN (SELECT VALUE run_as FROM ONLY heartbeat:admins);"), "user:admin");
}

// A member asks the bot: a turn with its reply row in their direct
// conversation, the limits of the bots settings, and the row functions the
// turn engine drives it with.
TEST_F(BotsTest, AskClaimsATurnAndTheRowFunctionsDriveIt) {
  make_bot();
  root("UPSERT bot_settings:current SET tools_per_reply = 2, reply_char_cap = 900000, tool_result_char_cap = 10;");
  const auto asked =
      as_value(person(), "RETURN fn::bot_ask({ name: 'Scribe', body: 'hello', source: 'ui', heartbeat: false });");
  const auto turn = asked["turn"].get<std::string>();
  EXPECT_EQ(asked["actor"], "user:person");
  EXPECT_EQ(asked["name"], "Scribe");
  EXPECT_EQ(asked["key"], "scribe");
  EXPECT_EQ(asked["reply_body"], "…");
  EXPECT_EQ(asked["depth"], 0);
  EXPECT_EQ(asked["tool_call_budget"], 2);
  EXPECT_EQ(asked["deadline_secs"], 3600);
  EXPECT_EQ(asked["reply_char_cap"], 500000);  // kept within range
  EXPECT_EQ(asked["tool_result_char_cap"], 10);
  EXPECT_EQ(asked["heartbeat"], false);
  EXPECT_FALSE(asked.contains("parent"));
  ASSERT_EQ(asked["history"].size(), 1u);
  EXPECT_EQ(asked["history"][0]["body"], "hello");
  const auto reply = asked["reply"].get<std::string>();
  EXPECT_EQ(
      root_value("SELECT VALUE [<string>author, role, <string>actor, <string>turn, body] FROM ONLY " + reply + ";"),
      njson::array({"bot:scribe", "bot", "user:person", turn, "…"}));
  const auto args = [&](njson extra) {
    extra["turn"] = turn;
    return extra.dump();
  };

  // The lease, on the service's own connection: one owner at a time; the
  // same owner renews.
  const auto claim = [&](std::string_view owner) {
    return "RETURN fn::bot_claim_lease(" + args({{"owner", owner}, {"secs", 30}}) + ");";
  };
  EXPECT_EQ(root_value(claim("w1"))["owner"], "w1");
  EXPECT_EQ(root_value(claim("w1"))["owner"], "w1");
  EXPECT_THAT(root_raw(claim("w2")).dump(), HasSubstr("reply lease is held by another worker"));
  EXPECT_THAT(root_raw(claim(" ")).dump(), HasSubstr("lease owner is required"));
  // The asker holds no lease of their own turn: neither through the claim
  // nor by writing the row, which may only let the lease go.
  const njson held = root_value("SELECT VALUE [lease_owner, <string>lease_until] FROM ONLY " + turn + ";");
  EXPECT_NE(first_error(as(person(), claim("askerLeaseQzvWxy"))), "");
  as(person(), "UPDATE " + turn + " SET lease_owner = 'askerLeaseQzvWxy', lease_until = time::now() + 1y;");
  EXPECT_EQ(root_value("SELECT VALUE [lease_owner, <string>lease_until] FROM ONLY " + turn + ";"), held);
  as(person(),
     "CREATE bot_turn:forged SET bot = bot:scribe, status = 'open', lease_owner = 'askerLeaseQzvWxy', "
     "lease_until = time::now() + 1y;");
  EXPECT_EQ(root_value("RETURN count(SELECT * FROM bot_turn WHERE lease_owner = 'askerLeaseQzvWxy');"), 0);
  root("DELETE bot_turn:forged;");
  // Someone else's turn is not theirs to drive.
  EXPECT_THAT(first_error(as(admin(), "RETURN fn::bot_reply_state(" + args({}) + ");")),
              HasSubstr("no reply in progress"));

  // A follow-up from the same person folds into the running reply and is taken once.
  const auto folded =
      as_value(person(), "RETURN fn::bot_ask({ name: 'Scribe', body: 'and more', source: 'ui', heartbeat: false });");
  EXPECT_EQ(folded["folded"], true);
  EXPECT_EQ(folded["turn"], turn);
  EXPECT_EQ(folded["status"], "open");
  EXPECT_EQ(as_value(person(), "RETURN fn::bot_take_followups(" + args({}) + ");"),
            njson({{"held", false}, {"messages", njson::array({njson{{"body", "and more"}}})}}));
  EXPECT_EQ(as_value(person(), "RETURN fn::bot_take_followups(" + args({}) + ");")["messages"], njson::array());
  EXPECT_THAT(first_error(as(person(),
                             "RETURN fn::bot_ask({ name: 'Scribe', body: 'x', source: 'agent', heartbeat: false });")),
              HasSubstr("a reply is already in progress"));

  // Budgets: tool steps run out, tokens are counted.
  EXPECT_EQ(as_value(person(), "RETURN fn::bot_bump_budget(" + args({{"tool_calls", 2}, {"tokens", 40}}) + ");"),
            njson({{"status", "open"}}));
  EXPECT_EQ(as_value(person(), "RETURN fn::bot_bump_budget(" + args({{"tool_calls", 1}, {"tokens", 0}}) + ");"),
            njson({{"status", "expired"}, {"reason", "tool_calls"}}));
  EXPECT_EQ(root_value("SELECT VALUE [tool_call_budget, tokens_used] FROM ONLY " + turn + ";"), njson::array({0, 40}));
  // The counters only move one way, even for the asker writing the row.
  EXPECT_NE(first_error(as(person(), "UPDATE " + turn + " SET tool_call_budget = 50;")), "");

  // Tool rows are capped; the text is written while open; the close releases the lease.
  EXPECT_EQ(as_value(person(), "RETURN fn::bot_reply_tool_result(" +
                                   args({{"name", "query"}, {"body", "0123456789abc"}}) + ");")["seq"],
            4);
  EXPECT_EQ(root_value("SELECT VALUE [role, name, body] FROM channel_message WHERE seq = 4;")[0],
            njson::array({"tool", "query", "0123456789"}));
  as_value(person(), "RETURN fn::bot_reply_text(" +
                         args({{"model", "m"}, {"closing", false}, {"status", "open"}, {"body", "Hi"}}) + ");");
  EXPECT_EQ(as_value(person(), "RETURN fn::bot_reply_state(" + args({}) + ");"),
            njson({{"status", "open"}, {"stop", false}}));
  // A growing reply sends only its new part, placed by the characters
  // already stored; a writer out of step with the row appends nothing and
  // is told so.
  const auto append = [&](std::string_view tail, int at) {
    return "RETURN fn::bot_reply_text(" +
           args({{"model", "m"}, {"closing", false}, {"status", "open"}, {"append", tail}, {"at", at}}) + ");";
  };
  const auto stored = [&] { return root_value("SELECT VALUE body FROM ONLY " + reply + ";"); };
  struct AppendCase {
    std::string tail;
    int at;
    bool appended;
    std::string body;
  };
  for (const auto& c : std::vector<AppendCase>{{"H\u00e9", 0, true, "H\u00e9"},
                                               {" \u2713", 2, true, "H\u00e9 \u2713"},
                                               {" again", 2, false, "H\u00e9 \u2713"},
                                               {" again", 9, false, "H\u00e9 \u2713"},
                                               {"!!", 4, true, "H\u00e9 \u2713!!"},
                                               {"Hi", 0, true, "Hi"}}) {
    SCOPED_TRACE(c.tail + " at " + std::to_string(c.at));
    EXPECT_EQ(as_value(person(), append(c.tail, c.at))["appended"], c.appended);
    EXPECT_EQ(stored(), c.body);
  }
  EXPECT_THAT(first_error(as(person(), append("x", -1))), HasSubstr("an appended reply text needs its place"));
  EXPECT_EQ(stored(), "Hi");
  as_value(person(), "RETURN fn::bot_reply_text(" +
                         args({{"model", "m"}, {"closing", true}, {"status", "done"}, {"body", "Hi there"}}) + ");");
  EXPECT_EQ(root_value("SELECT VALUE [status, lease_owner, lease_until, model, reply.body] FROM ONLY " + turn + ";"),
            njson::array({"done", nullptr, nullptr, "m", "Hi there"}));
  // A closed reply's row no longer changes, through the function or directly.
  EXPECT_THAT(
      first_error(as(person(), "RETURN fn::bot_reply_text(" +
                                   args({{"model", "m"}, {"closing", false}, {"status", "open"}, {"body", "late"}}) +
                                   ");")),
      HasSubstr("reply is not open"));
  as(person(), "UPDATE " + reply + " SET body = 'forged';");
  EXPECT_EQ(root_value("SELECT VALUE body FROM ONLY " + reply + ";"), "Hi there");
  // Nor does reopening the turn make it writable: a final status stays.
  EXPECT_NE(first_error(as(person(), "UPDATE " + turn + " SET status = 'open';")), "");
  EXPECT_EQ(root_value("SELECT VALUE status FROM ONLY " + turn + ";"), "done");
  EXPECT_EQ(as_value(person(), "RETURN fn::bot_close_turn(type::record(" + sql_text(turn) + "), 'failed');")["status"],
            "done");
}

// A question joins the asker's running reply only while its driver lives:
// a lease held, or run out while the service that asks still runs the
// drive (named in `alive`). A reply whose driver is gone is settled failed,
// as the sweep would settle it, and the question starts a reply of its own.
// Every question that joins a running reply before its driver takes them
// is handed over, in the order asked.
TEST_F(BotsTest, QuestionsJoinedBeforeATakeAreAllHandedOver) {
  make_bot();
  const auto ask = [&](std::string_view body) {
    return as_value(
        person(), fmt::format("RETURN fn::bot_ask({{ name: 'Scribe', body: {}, source: 'ui' }});", njson(body).dump()));
  };
  const auto turn = ask("first")["turn"].get<std::string>();
  root_value("RETURN fn::bot_claim_lease({ turn: " + njson(turn).dump() + ", owner: 'w1', secs: 30 });");
  for (const char* body : {"second", "third", "fourth"}) EXPECT_EQ(ask(body)["turn"], turn) << body;
  EXPECT_EQ(as_value(person(), "RETURN fn::bot_take_followups({ turn: " + njson(turn).dump() + " });")["messages"],
            njson::parse(R"([{"body":"second"},{"body":"third"},{"body":"fourth"}])"));
}

TEST_F(BotsTest, AQuestionJoinsOnlyAReplyWhoseDriverLives) {
  make_bot();
  const auto ask = [&](std::string_view body, std::string_view alive) {
    return as_value(person(),
                    fmt::format("RETURN fn::bot_ask({{ name: 'Scribe', body: {}, source: 'ui', alive: {} }});",
                                njson(body).dump(), alive));
  };
  const auto first = ask("first", "[]");
  const auto turn = first["turn"].get<std::string>();
  const auto claim = "RETURN fn::bot_claim_lease({ turn: " + njson(turn).dump() + ", owner: 'w1', secs: 30 });";
  root_value(claim);
  EXPECT_EQ(ask("second", "[]")["folded"], true);
  // The lease ran out while its driver still runs: the question joins.
  root("UPDATE " + turn + " SET lease_until = time::now() - 1s;");
  EXPECT_EQ(ask("third", "['w1']")["folded"], true);
  // The lease ran out and no running drive holds it: the driver is gone.
  const auto fourth = ask("fourth", "['w2']");
  EXPECT_NE(fourth.value("folded", false), true) << fourth.dump();
  ASSERT_TRUE(fourth.contains("turn")) << fourth.dump();
  EXPECT_NE(fourth["turn"], turn);
  EXPECT_EQ(root_value("SELECT VALUE [status, lease_owner, failure, reply.body] FROM ONLY " + turn + ";"),
            njson::array({"failed", nullptr, "the reply's driver went away: its lease ran out", "The reply failed."}));
  // Every question stays in the conversation, the last one the new reply's.
  EXPECT_EQ(root_value("RETURN (SELECT body, seq FROM channel_message WHERE role = 'user' ORDER BY seq).body;"),
            njson::array({"first", "second", "third", "fourth"}));
  EXPECT_EQ(fourth["history"][0]["body"], "fourth");
}

// A question sent again with its delivery key, its sender never having had
// the answer, is stored once and answered with the reply that took it: a
// reply it started that no driver has claimed yet comes back as new (the
// sender's service then drives it), a claimed or ended one as that reply;
// a question that joined a running reply names that reply. A question
// names only its sender's own reply.
TEST_F(BotsTest, AQuestionSentAgainWithItsKeyIsStoredOnce) {
  make_bot();
  const auto ask = [&](std::string_view body, std::string_view key) {
    return as_value(person(), fmt::format("RETURN fn::bot_ask({{ name: 'Scribe', body: {}, source: 'ui', key: {} }});",
                                          njson(body).dump(), njson(key).dump()));
  };
  const auto questions = [&] {
    return root_value("RETURN (SELECT body, seq FROM channel_message WHERE role = 'user' ORDER BY seq).body;");
  };
  const auto reused = [&](std::string_view body, std::string_view key) {
    return first_error(
        as(person(), fmt::format("RETURN fn::bot_ask({{ name: 'Scribe', body: {}, source: 'ui', key: {} }});",
                                 njson(body).dump(), njson(key).dump())));
  };
  const auto first = ask("first", "kvkey-first-0001");
  const auto turn = first["turn"].get<std::string>();
  ASSERT_FALSE(first.contains("folded")) << first.dump();
  // Not claimed yet: answered as new, the same turn with the same history.
  const auto again = ask("first", "kvkey-first-0001");
  EXPECT_EQ(again, first);
  EXPECT_EQ(questions(), njson::array({"first"}));

  // Claimed: answered as the reply that has it.
  root_value("RETURN fn::bot_claim_lease({ turn: " + njson(turn).dump() + ", owner: 'w1', secs: 30 });");
  const auto claimed = ask("first", "kvkey-first-0001");
  EXPECT_EQ(claimed["folded"], true) << claimed.dump();
  EXPECT_EQ(claimed["turn"], turn);
  EXPECT_EQ(claimed["status"], "open");
  EXPECT_THAT(reused("new words", "kvkey-first-0001"), HasSubstr(kKeyUsedForOtherWords));

  // A question joined to the running reply, sent again, is taken once.
  const auto joined = ask("second", "kvkey-second-0002");
  EXPECT_EQ(joined["folded"], true);
  EXPECT_EQ(joined["turn"], turn);
  const auto joined_again = ask("second", "kvkey-second-0002");
  EXPECT_EQ(joined_again["turn"], turn);
  EXPECT_EQ(joined_again["user_message"], joined["user_message"]);
  EXPECT_EQ(as_value(person(), "RETURN fn::bot_take_followups({ turn: " + njson(turn).dump() + " });")["messages"],
            njson::array({njson{{"body", "second"}}}));
  EXPECT_EQ(questions(), njson::array({"first", "second"}));

  // Ended: still that reply, and no new one starts.
  as_value(person(), "RETURN fn::bot_reply_text({ turn: " + njson(turn).dump() +
                         ", model: 'm', closing: true, status: 'done', body: 'Done.' });");
  const auto ended = ask("first", "kvkey-first-0001");
  EXPECT_EQ(ended["turn"], turn);
  EXPECT_EQ(ended["status"], "done");
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM bot_turn);"), 1);

  // The key with other words is another question: refused, whether the
  // reply that took the key runs or has ended, and nothing is stored.
  for (const auto* key : {"kvkey-first-0001", "kvkey-second-0002"}) {
    SCOPED_TRACE(key);
    EXPECT_THAT(reused("new words", key), HasSubstr(kKeyUsedForOtherWords));
  }
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM bot_turn);"), 1);
  EXPECT_EQ(questions(), njson::array({"first", "second"}));

  // A new key is a new question, with a reply of its own.
  const auto third = ask("first", "kvkey-third-0003");
  EXPECT_NE(third["turn"], turn);
  EXPECT_EQ(questions(), njson::array({"first", "second", "first"}));

  // A question cannot name someone else's reply.
  const auto others = as_value(admin(), "RETURN fn::bot_ask({ name: 'Scribe', body: 'mine', source: 'ui' });");
  const auto room = root_value("SELECT VALUE <string>channel FROM ONLY " + turn + ";").get<std::string>();
  const auto question = [&](const std::string& named) {
    return "CREATE channel_message SET channel = " + room + ", body = 'named', seq = 900, taken_by = " + named + ";";
  };
  EXPECT_NE(first_error(as(person(), question(others["turn"].get<std::string>()))), "");
  EXPECT_EQ(first_error(as(person(), question(turn))), "");
}

// A message a conversation's send stored before asking the bot (the send
// route's road) names the reply that takes it, so that sent again with its
// delivery key it is routed once: answered with the reply it started (as
// new while no driver has claimed it) or joined, never asked anew. What
// its sender may write of it afterwards changes neither its words nor that
// reply. A mention in a channel is asked in the direct conversation under
// the sender's key, and is routed once too.
TEST_F(BotsTest, AMessageStoredBeforeItsAskIsRoutedOnce) {
  make_bot();
  const auto dm =
      as_value(person(), "RETURN fn::conversation_open({ participants: ['bot:scribe'] });")["id"].get<std::string>();
  const auto send = [&](const std::string& channel, std::string_view body, std::string_view key) {
    return as_value(person(), "RETURN fn::message_send({ channel: " + sql_text(channel) + ", body: " + sql_text(body) +
                                  ", key: " + sql_text(key) + " });")["id"]
        .get<std::string>();
  };
  const auto ask = [&](const std::string& channel, std::string_view body, const std::string& message,
                       std::string_view key) {
    return as_value(person(), "RETURN fn::bot_ask({ name: 'Scribe', body: " + sql_text(body) +
                                  ", source: 'ui', context: { channel: " + sql_text(channel) + ", message: " +
                                  sql_text(message) + ", expected_bot: 'bot:scribe' }, key: " + sql_text(key) + " });");
  };
  const auto taken_by = [&](const std::string& message) {
    return root_value("SELECT VALUE <string>taken_by FROM ONLY " + message + ";");
  };
  const auto turns = [&] { return root_value("RETURN count(SELECT id FROM bot_turn);"); };

  const auto first = send(dm, "first", "kvsend-first-0001");
  const auto started = ask(dm, "first", first, "kvsend-first-0001");
  ASSERT_FALSE(started.contains("folded")) << started.dump();
  const auto turn = started["turn"].get<std::string>();
  EXPECT_EQ(taken_by(first), turn);
  // Sent again before a driver claimed the reply: that reply, as new.
  EXPECT_EQ(send(dm, "first", "kvsend-first-0001"), first);
  EXPECT_EQ(ask(dm, "first", first, "kvsend-first-0001"), started);
  // Claimed: the reply that took it, which it started.
  root_value("RETURN fn::bot_claim_lease({ turn: " + njson(turn).dump() + ", owner: 'w1', secs: 30 });");
  const auto claimed = ask(dm, "first", first, "kvsend-first-0001");
  EXPECT_EQ(claimed["turn"], turn) << claimed.dump();
  EXPECT_EQ(claimed.value("resent", false), true);
  EXPECT_EQ(claimed.value("started", false), true);
  EXPECT_EQ(turns(), 1);

  // The key with other words is another message: refused, nothing stored.
  EXPECT_THAT(first_error(as(person(), "RETURN fn::message_send({ channel: " + sql_text(dm) +
                                           ", body: 'new words', key: 'kvsend-first-0001' });")),
              HasSubstr(kKeyUsedForOtherWords));
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM channel_message WHERE body = 'new words');"), 0);

  // A message that joined the running reply, sent again, is taken once.
  const auto second = send(dm, "second", "kvsend-second-0002");
  const auto joined = ask(dm, "second", second, "kvsend-second-0002");
  EXPECT_EQ(joined.value("folded", false), true) << joined.dump();
  EXPECT_EQ(joined["turn"], turn);
  EXPECT_EQ(taken_by(second), turn);
  const auto joined_again = ask(dm, "second", second, "kvsend-second-0002");
  EXPECT_EQ(joined_again["turn"], turn) << joined_again.dump();
  EXPECT_EQ(joined_again.value("started", true), false);
  EXPECT_EQ(as_value(person(), "RETURN fn::bot_take_followups({ turn: " + njson(turn).dump() + " });")["messages"],
            njson::array({njson{{"body", "second"}}}));
  EXPECT_EQ(turns(), 1);

  // The sender's own writes of a stored question change nothing of it.
  as(person(), "UPDATE " + first + " SET body = 'rewritten', taken_by = NONE;");
  as(person(), "UPDATE " + second + " SET taken_by = " + turn + ", body = 'rewritten';");
  EXPECT_EQ(root_value("SELECT VALUE [body, <string>taken_by] FROM ONLY " + first + ";"),
            njson::array({"first", turn}));
  EXPECT_EQ(root_value("SELECT VALUE [body, <string>taken_by] FROM ONLY " + second + ";"),
            njson::array({"second", turn}));

  // A mention in a channel, once the direct reply has ended.
  as_value(person(), "RETURN fn::bot_reply_text({ turn: " + njson(turn).dump() +
                         ", model: 'm', closing: true, status: 'done', body: 'Done.' });");
  root("CREATE channel:kvroom SET kind = 'channel', name = 'room', participants = [user:person, bot:scribe];");
  const auto mention = send("channel:kvroom", "@Scribe look", "kvsend-room-0003");
  const auto asked = ask("channel:kvroom", "@Scribe look", mention, "kvsend-room-0003");
  ASSERT_FALSE(asked.contains("folded")) << asked.dump();
  EXPECT_NE(asked["turn"], turn);
  root_value("RETURN fn::bot_claim_lease({ turn: " + asked["turn"].dump() + ", owner: 'w1', secs: 30 });");
  const auto asked_again = ask("channel:kvroom", "@Scribe look", mention, "kvsend-room-0003");
  EXPECT_EQ(asked_again["turn"], asked["turn"]) << asked_again.dump();
  EXPECT_EQ(asked_again.value("started", false), true);
  EXPECT_EQ(turns(), 2);
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM channel_message WHERE key = 'kvsend-room-0003');"), 2);
}

// What the drive sends again once an answer was lost does its work once:
// a take of the follow-ups named by its take hands over what it took, a
// tool row under its key is stored once, a call parked again answers as
// parked. A stop of a parked reply denies its call, and the outcome says so.
TEST_F(BotsTest, RowStatementsSentAgainDoTheirWorkOnce) {
  make_bot();
  const auto asked = as_value(person(), "RETURN fn::bot_ask({ name: 'Scribe', body: 'hello', source: 'ui' });");
  const auto turn = asked["turn"].get<std::string>();
  const auto args = [&](njson extra) {
    extra["turn"] = turn;
    return extra.dump();
  };
  as_value(person(), "RETURN fn::bot_ask({ name: 'Scribe', body: 'and more', source: 'ui' });");
  const njson taken{{"held", false}, {"messages", njson::array({njson{{"body", "and more"}}})}};
  const auto take = [&](std::string_view name) {
    return as_value(person(), "RETURN fn::bot_take_followups(" + args({{"take", name}}) + ");");
  };
  EXPECT_EQ(take("t1"), taken);
  EXPECT_EQ(take("t1"), taken);
  EXPECT_EQ(take("t2")["messages"], njson::array());

  const auto row = [&](std::string_view key) {
    return as_value(
        person(), "RETURN fn::bot_reply_tool_result(" + args({{"name", "query"}, {"body", "42"}, {"key", key}}) + ");");
  };
  const auto stored = row("r1");
  EXPECT_EQ(row("r1"), stored);
  EXPECT_NE(row("r2")["id"], stored["id"]);
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM channel_message WHERE role = 'tool');"), 2);

  const auto park = [&](std::string_view use) {
    return "RETURN fn::bot_reply_waiting_approval(" +
           args({{"tool", "query"}, {"module", "root"}, {"tool_use_id", use}, {"args", {{"sql", "RETURN 1;"}}}}) + ");";
  };
  const njson parked{{"turn", turn}, {"status", "waiting-approval"}, {"native", false}};
  EXPECT_EQ(as_value(person(), park("tu_1")), parked);
  EXPECT_EQ(as_value(person(), park("tu_1")), parked);
  EXPECT_THAT(first_error(as(person(), park("tu_2"))), HasSubstr("reply is not open"));

  EXPECT_EQ(as_value(person(), "RETURN fn::bot_stop({ name: 'Scribe' });")["status"], "stopped");
  const auto outcome = as_value(person(), "RETURN fn::bot_ask_outcome(" + args({}) + ");");
  EXPECT_EQ(outcome["status"], "stopped");
  EXPECT_EQ(outcome["denied"], true);
}

TEST_F(BotsTest, AskRefusalsCarryTheTextsTheEngineShows) {
  make_bot();
  root(
      "CREATE bot:old SET name = 'Old', key = 'old', db_user = user:agent, created_by = user:person, archived = true;");
  struct Case {
    const Principal* who;
    std::string args, want;
  };
  const std::vector<Case> cases{
      {&person(), R"({ name: 'Nobody', body: 'hi', source: 'ui' })", "no bot by that name"},
      {&person(), R"({ name: 'Old', body: 'hi', source: 'ui' })", "bot is archived"},
      {&agent(), R"({ name: 'Scribe', body: 'hi', source: 'agent' })", "bot cannot ask itself"},
      {&person(), R"({ name: 'Scribe', body: 'hi', source: 'agent', parent: 'bot_turn:gone' })",
       "parent reply is not open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_THAT(first_error(as(*c.who, "RETURN fn::bot_ask(" + c.args + ");")), HasSubstr(c.want));
  }
  // Nested asks: depth counts, up to the setting; a parent past its deadline refuses.
  root("UPSERT bot_settings:current SET ask_depth = 0;");
  root("CREATE bot:other SET name = 'Other', key = 'other', db_user = user:agent, created_by = user:person;");
  const auto parent = as_value(person(), "RETURN fn::bot_ask({ name: 'Other', body: 'hi', source: 'ui' });")["turn"];
  EXPECT_THAT(first_error(as(person(), "RETURN fn::bot_ask({ name: 'Scribe', body: 'hi', source: 'agent', parent: " +
                                           parent.dump() + " });")),
              HasSubstr("Nested ask depth limit reached"));
  root("UPSERT bot_settings:current SET ask_depth = 3;");
  const auto nested = as_value(
      person(), "RETURN fn::bot_ask({ name: 'Scribe', body: 'hi', source: 'agent', parent: " + parent.dump() + " });");
  EXPECT_EQ(nested["depth"], 1);
  EXPECT_EQ(nested["parent"], parent);
  EXPECT_TRUE(nested.contains("wait_deadline"));
  // The day's tokens of the account.
  root("UPSERT bot_settings:current SET tokens_per_user_per_day = 100;");
  root("UPDATE " + parent.get<std::string>() + " SET tokens_used = 100;");
  EXPECT_EQ(first_error(as(admin(), "RETURN fn::bot_ask({ name: 'Scribe', body: 'hi', source: 'ui' });")), "");
  EXPECT_THAT(first_error(as(person(), "RETURN fn::bot_ask({ name: 'Quill', body: 'hi', source: 'ui' });")),
              HasSubstr("no bot by that name"));
  root("CREATE bot:quill SET name = 'Quill', key = 'quill', db_user = user:agent, created_by = user:person;");
  EXPECT_THAT(first_error(as(person(), "RETURN fn::bot_ask({ name: 'Quill', body: 'hi', source: 'ui' });")),
              HasSubstr("Today's token limit for your account is reached"));
  // Only the service marks a heartbeat turn.
  EXPECT_NE(first_error(as(person(), "RETURN fn::bot_turn_mark_heartbeat(type::record(" + parent.dump() + "));")), "");
  EXPECT_EQ(root_value("RETURN fn::bot_turn_mark_heartbeat(type::record(" + parent.dump() + "));"), true);
  EXPECT_EQ(root_value("SELECT VALUE heartbeat FROM ONLY " + parent.get<std::string>() + ";"), true);
}

// Positions come from the conversation's highest one, which every stored
// message raises (also one written directly); a conversation stored before
// it was kept counts its messages once, at its next message, whatever seq
// that message carries.
TEST_F(BotsTest, NextPositionsFollowTheHighestStoredOneAlsoInEarlierConversations) {
  make_bot();
  const auto channel =
      as_value(person(), "RETURN fn::conversation_open({ participants: ['bot:scribe'] });")["id"].get<std::string>();
  const auto send = [&](const Principal& who) {
    return as_value(who, "RETURN fn::message_send({ channel: " + sql_text(channel) + ", body: 'said' });")["seq"];
  };
  const auto kept = [&] { return root_value("RETURN (SELECT VALUE last_seq FROM ONLY " + channel + ");"); };
  EXPECT_EQ(send(person()), 1);
  EXPECT_EQ(kept(), 1);
  // A message written straight into the table, past a gap.
  as_value(person(), "CREATE channel_message SET channel = " + channel + ", body = 'direct', seq = 7;");
  EXPECT_EQ(kept(), 7);
  EXPECT_EQ(send(agent()), 8);
  // A record session cannot move the position.
  as(person(), "UPDATE " + channel + " SET last_seq = 2;");
  as(person(), "CREATE channel SET kind = 'channel', name = 'forged', participants = [user:person], last_seq = 50;");
  EXPECT_EQ(kept(), 8);
  EXPECT_TRUE(root_value("RETURN (SELECT VALUE last_seq FROM channel WHERE name = 'forged')[0];").is_null());

  // As a conversation stored before the position was kept: messages, no position.
  root("FOR $i IN 9..=12 { CREATE channel_message SET channel = " + channel +
       ", author = user:person, role = 'user', body = 'earlier', seq = $i; }; UPDATE " + channel +
       " SET last_seq = NONE;");
  ASSERT_TRUE(kept().is_null());
  EXPECT_EQ(send(person()), 13);
  EXPECT_EQ(kept(), 13);
  root("UPDATE " + channel + " SET last_seq = NONE;");
  // Its first new message written directly below the highest one.
  as_value(person(), "CREATE channel_message SET channel = " + channel + ", body = 'low', seq = 5;");
  EXPECT_EQ(kept(), 13);
  EXPECT_EQ(send(agent()), 14);
  // A bot ask in an earlier conversation: the message, then the reply after it.
  root("UPDATE " + channel + " SET last_seq = NONE;");
  const auto asked =
      as_value(person(), "RETURN fn::bot_ask({ name: 'Scribe', body: 'ask', source: 'ui', heartbeat: false });");
  EXPECT_EQ(asked["channel"], channel);
  EXPECT_EQ(root_value("SELECT VALUE seq FROM ONLY " + asked["reply"].get<std::string>() + ";"), 16);
  EXPECT_EQ(asked["history"][0]["seq"], 15);
  EXPECT_EQ(kept(), 16);
}

// Asks and sends at the same time in one conversation: each either stores
// its message at a position of its own or fails aloud, and the stored
// positions run 1, 2, 3, … with the kept one the highest.
TEST_F(BotsTest, ConcurrentSendsTakeDistinctPositionsInOrder) {
  make_bot();
  const auto channel =
      as_value(person(), "RETURN fn::conversation_open({ participants: ['bot:scribe'] });")["id"].get<std::string>();
  constexpr int kSenders = 12;
  std::vector<SqlAnswer> answers(kSenders);
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kSenders; ++i) {
      const Principal& who = i % 2 == 0 ? person() : agent();
      const std::string sql = i == 4 ? "RETURN fn::bot_ask({ name: 'Scribe', body: 'sent-" + std::to_string(i) +
                                           "', source: 'ui', heartbeat: false });"
                                     : "RETURN fn::message_send({ channel: " + sql_text(channel) + ", body: 'sent-" +
                                           std::to_string(i) + "' });";
      senders.emplace_back([this, &answers, &who, sql, i] { answers[i] = as(who, sql); });
    }
  }
  std::map<std::string, std::int64_t> stored_by_body;
  std::vector<std::int64_t> seqs;
  for (const auto& row :
       root_value("SELECT body, seq FROM channel_message WHERE channel = " + channel + " ORDER BY seq;")) {
    stored_by_body[row["body"].get<std::string>()] = row["seq"].get<std::int64_t>();
    seqs.push_back(row["seq"].get<std::int64_t>());
  }
  int landed = 0;
  for (int i = 0; i < kSenders; ++i) {
    SCOPED_TRACE("sender " + std::to_string(i));
    const std::string body = "sent-" + std::to_string(i);
    if (first_error(answers[i]).empty()) {
      ++landed;
      ASSERT_TRUE(stored_by_body.contains(body));
      if (i != 4) {
        EXPECT_EQ(answers[i].body.back()["result"]["seq"], stored_by_body[body]);
      }
    } else {
      EXPECT_FALSE(stored_by_body.contains(body)) << "a failed send stored its message";
    }
  }
  EXPECT_GT(landed, 0);
  // The ask stores its reply row too.
  const std::size_t rows = static_cast<std::size_t>(landed) + (first_error(answers[4]).empty() ? 1 : 0);
  ASSERT_EQ(seqs.size(), rows);
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(root_value("RETURN (SELECT VALUE last_seq FROM ONLY " + channel + ");"), static_cast<std::int64_t>(rows));
}

// The history an ask and a resumed turn read is the newest 100 messages
// before the reply, newest first, in a conversation longer than that.
TEST_F(BotsTest, TurnHistoryIsTheNewestHundredOfALongConversation) {
  make_bot();
  const auto channel =
      as_value(person(), "RETURN fn::conversation_open({ participants: ['bot:scribe'] });")["id"].get<std::string>();
  root("FOR $i IN 1..=130 { CREATE channel_message SET channel = " + channel +
       ", author = user:person, role = 'user', body = 'earlier ' + <string>$i, seq = $i; };");
  const auto asked =
      as_value(person(), "RETURN fn::bot_ask({ name: 'Scribe', body: 'now', source: 'ui', heartbeat: false });");
  const auto check = [](const njson& history) {
    ASSERT_EQ(history.size(), 100u);
    EXPECT_EQ(history[0]["body"], "now");
    for (std::size_t i = 0; i < history.size(); ++i) EXPECT_EQ(history[i]["seq"], 131 - static_cast<int>(i));
    EXPECT_EQ(history[99]["body"], "earlier 32");
  };
  check(asked["history"]);
  check(root_value("RETURN fn::bot_turn_context(" + asked["turn"].get<std::string>() + ");")["history"]);
}

}  // namespace
}  // namespace kavro::test
