// The query tool, the caller's briefing tools and conversion requests, run as
// audited calls against the front with the kernel schema in the root module.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/timer.hpp"
#include "audit/audited_call.hpp"
#include "audit_call_world.hpp"
#include "briefing/briefing_tools.hpp"
#include "conversion_request/convert_file.hpp"
#include "db_front.hpp"
#include "dispatch/in_process_calls.hpp"
#include "env_guard.hpp"
#include "query/query_tool.hpp"
#include "run_awaitable.hpp"
#include "text/unicode.hpp"
#include "tool_table/tool_router.hpp"

namespace kavro::query {
namespace {

using audit::ToolResult;
using njson = nlohmann::json;
using test::admission_world;
using test::audit_rows_of;
using test::root_admin_context;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A root account that is no administrator, with the claims its token would carry.
tool_kit::ServiceContext member_context(std::string_view id, std::optional<bool> admin_claim = std::nullopt) {
  auto admin = root_admin_context(id);  // makes the account an administrator…
  test::value_in(admission_world().registry, fmt::format("UPDATE user:{} SET is_admin = false;", id));
  auto caller = std::make_shared<tool_kit::CallerState>(*admin.caller);
  caller->admin_claim = admin_claim;
  admin.caller = std::move(caller);
  return admin;
}

ToolResult run_query(const tool_kit::ServiceContext& context, std::string sql) {
  return test::run(query_call(context, tool_kit::SqlArgs{"root", std::move(sql)}));
}

TEST(QueryTool, OrdinaryStatementsAnswerOneResultEach) {
  const auto who = member_context("q_plain");
  auto answer = run_query(who, "RETURN 1; RETURN {b: 2, a: 'x'};");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"([1,{"a":"x","b":2}])");
  const auto rows = audit_rows_of(admission_world().registry, "q_plain");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["tool"], "query");
  EXPECT_EQ(rows[0]["inputs"]["sql"], "RETURN 1; RETURN {b: 2, a: 'x'};");
}

TEST(QueryTool, ArgumentsAreTheSqlRecord) {
  auto missing = parse_query_args("query", njson{{"module", "root"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "query: invalid arguments: missing field `sql`");
  auto args = parse_query_args("query", njson{{"module", "root"}, {"sql", "RETURN 2;"}});
  ASSERT_TRUE(args) << args.error();
  auto answer = test::run(query_call(member_context("q_args"), std::move(*args)));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "[2]");
}

TEST(QueryTool, ScreenRefusesBeforeAnythingRuns) {
  const auto who = member_context("q_screen");
  auto ddl = run_query(who, "define table q_made");
  ASSERT_FALSE(ddl);
  EXPECT_THAT(ddl.error().text, StartsWith("query does not run schema DDL (DEFINE on a table/"));
  auto use = run_query(who, "INFO FOR DB; USE NS other");
  ASSERT_FALSE(use);
  EXPECT_THAT(use.error().text, StartsWith("raw SurrealQL scope changes are not available through MCP (USE)"));
  // Words inside a string are no statement.
  auto quoted = run_query(who, "RETURN 'define table x';");
  ASSERT_TRUE(quoted) << quoted.error();
  EXPECT_EQ(*quoted, R"(["define table x"])");
}

// The module's own administrator decides, not the token's claim.
TEST(QueryTool, IntrospectionIsForTheModulesAdministrators) {
  const auto admin = root_admin_context("q_admin");
  const auto member = member_context("q_member", true);
  struct Case {
    std::string sql;
    std::string member_error;
    std::string admin_error;  // empty: answered
  };
  const Case cases[] = {
      {"INFO FOR DB;", std::string(kInfoUnavailable), ""},
      {"info for table `user`", std::string(kInfoUnavailable), ""},
      {"INFO FOR TABLE `not-plain`", std::string(kInfoUnavailable), std::string(kInfoRequestUnsupported)},
      {"INFO FOR NS;", std::string(kInfoUnavailable), std::string(kInfoRequestUnsupported)},
      {"INFO FOR DB; SELECT 1", std::string(kInfoMixed), std::string(kInfoMixed)},
      {"INFO FOR USER alice", std::string(kInfoMixed), std::string(kInfoMixed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto refused = run_query(member, c.sql);
    ASSERT_FALSE(refused) << *refused;
    EXPECT_EQ(refused.error().text, c.member_error);
    auto answered = run_query(admin, c.sql);
    if (c.admin_error.empty()) {
      EXPECT_TRUE(answered) << answered.error();
    } else {
      ASSERT_FALSE(answered);
      EXPECT_EQ(answered.error().text, c.admin_error);
    }
  }
  EXPECT_EQ(run_query(admin, "INFO FOR TABLE q_nowhere;").error().text, kInfoTableUnknown);
  EXPECT_EQ(run_query(member, "INFO FOR TABLE q_nowhere;").error().text, kInfoUnavailable);
}

// The views leave out users, parameters and access definitions: a database
// user's password hash and a parameter's value never reach the caller.
TEST(QueryTool, IntrospectionAnswersTheFilteredViews) {
  const auto& w = admission_world();
  test::value_in(
      w.registry,
      "DEFINE USER OVERWRITE q_kvleak_dbuser_qwzmtrpx ON DATABASE PASSWORD 'q-secret-password' ROLES VIEWER; "
      "DEFINE PARAM OVERWRITE $q_kvleak_param_qwzmtrpx VALUE 'q-param-value'; "
      "DEFINE ACCESS OVERWRITE q_said ON DATABASE TYPE RECORD DURATION FOR SESSION 1h COMMENT 'it\\'s "
      "here'; DEFINE ACCESS OVERWRITE `q-odd` ON DATABASE TYPE RECORD; DEFINE TABLE OVERWRITE `q-dash` "
      "SCHEMALESS; RETURN true;");
  const auto admin = root_admin_context("q_views");
  auto db = run_query(admin, "INFO FOR DB");
  ASSERT_TRUE(db) << db.error();
  for (const auto* hidden :
       {"q_kvleak_dbuser_qwzmtrpx", "q-secret-password", "q_kvleak_param_qwzmtrpx", "q-param-value", "DEFINE ACCESS"}) {
    EXPECT_EQ(db->find(hidden), std::string::npos) << hidden;
  }
  const auto view = njson::parse(*db);
  ASSERT_TRUE(view.is_array() && view.size() == 1u) << *db;
  const auto& info = view[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"accesses", "accesses_excluded", "accesses_reported", "analyzers", "apis",
                                            "database", "excluded", "functions", "namespace", "scope", "tables"}));
  EXPECT_EQ(info["scope"], "admitted-database");
  EXPECT_EQ(info["namespace"], "root");
  EXPECT_EQ(info["database"], w.stage);
  EXPECT_EQ(info["excluded"],
            njson::parse(R"(["users","params","configs","models","sequences","access-definitions"])"));
  EXPECT_EQ(info["accesses"]["q_said"], (njson{{"comment", "it's here"}})) << info["accesses"];
  EXPECT_FALSE(info["accesses"].contains("q-odd"));
  EXPECT_GE(info["accesses_excluded"].get<int>(), 1);
  EXPECT_EQ(info["accesses_reported"], true);
  EXPECT_EQ(info["tables"]["user"]["detail"], "on-demand");
  EXPECT_EQ(info["tables"]["q-dash"]["detail"], "unsupported");
  EXPECT_TRUE(info["functions"].is_object());
  EXPECT_EQ(run_query(admin, "INFO FOR TABLE `q-dash`").error().text, kInfoRequestUnsupported);

  auto table = run_query(admin, "INFO FOR TABLE user;");
  ASSERT_TRUE(table) << table.error();
  const auto user = njson::parse(*table);
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0]["scope"], "admitted-table");
  EXPECT_EQ(user[0]["table"], "user");
  EXPECT_EQ(user[0]["definition"], info["tables"]["user"]["definition"]);
  EXPECT_TRUE(user[0]["fields"].contains("is_admin"));
  EXPECT_TRUE(user[0]["indexes"].is_object());
  EXPECT_TRUE(user[0]["events"].is_object());

  // A pending password reset takes the view away (admission already
  // refuses such an account).
  test::value_in(w.registry, "UPDATE user:q_views SET must_reset_password = true;");
  auto pending = run_query(admin, "INFO FOR DB");
  EXPECT_FALSE(pending) << *pending;
}

TEST(LiveSchema, CommentsOfDefinitions) {
  struct Case {
    njson value;
    njson want;
  };
  const njson unparsed{{"comment", nullptr}, {"comment_read", "unparsed"}};
  const njson unavailable{{"comment", nullptr}, {"comment_read", "unavailable"}};
  const Case cases[] = {
      {"DEFINE ACCESS a ON DATABASE TYPE RECORD COMMENT 'it\\'s'", njson{{"comment", "it's"}}},
      {"DEFINE ACCESS a ON DATABASE TYPE RECORD COMMENT \"x\"", njson{{"comment", "x"}}},
      {"DEFINE ACCESS a ON DATABASE TYPE RECORD", njson{{"comment", ""}}},
      {"", njson{{"comment", ""}}},
      {"DEFINE ACCESS a COMMENT", unparsed},
      {"DEFINE ACCESS a COMMENT 'open", unparsed},
      {"DEFINE ACCESS a COMMENT 'ends\\", unparsed},
      {"DEFINE ACCESS a COMMENT plain", unparsed},
      // The quoted word does not count; the last COMMENT outside quotes does.
      {"DEFINE ACCESS a COMMENT 'one COMMENT two'", njson{{"comment", "one COMMENT two"}}},
      {"DEFINE ACCESS \u27E8n\u00E4me\u27E9 COMMENT 'ok'", njson{{"comment", "ok"}}},
      {"DEFINE ACCESS xCOMMENT ON DATABASE", njson{{"comment", ""}}},
      {njson{{"comment", "direct"}}, njson{{"comment", "direct"}}},
      {njson{{"definition", "DEFINE ACCESS a COMMENT 'via'"}}, njson{{"comment", "via"}}},
      {njson{{"other", 1}}, unavailable},
      {njson(3), unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(definition_comment(&c.value), c.want);
  }
  EXPECT_EQ(definition_comment(nullptr), unavailable);

  // No accesses member: nothing reported; no tables object: no view.
  const auto bare = database_overview("n", "d", njson{{"tables", njson::object()}});
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["accesses"], njson::object());
  EXPECT_EQ((*bare)["accesses_reported"], false);
  EXPECT_EQ((*bare)["accesses_excluded"], 0);
  EXPECT_FALSE(database_overview("n", "d", njson{{"tables", 1}}));
  const auto two_odd = database_overview(
      "n", "d",
      njson{{"tables", njson::object()}, {"accesses", {{"a-b", "x"}, {"c-d", "y"}, {"ok", "DEFINE ACCESS ok"}}}});
  EXPECT_EQ((*two_odd)["accesses_excluded"], 2);
  EXPECT_EQ((*two_odd)["accesses"], (njson{{"ok", {{"comment", ""}}}}));
}

// The fragments the explanations look for, as the engine words its failures.
TEST(QueryTool, EngineFailuresAreExplained) {
  const auto member = member_context("q_fail");
  struct Case {
    std::string sql;
    std::string code;      // the explanation's start
    std::string fragment;  // what the engine said
  };
  const Case cases[] = {
      {"DEFINE PARAM $q_p VALUE 1;", "target module operation failed: ", "Not enough permissions"},
      {"SELECT * FROM q_no_such_table;", "query_table_unavailable: ", ""},
      {"SELEC 1;", "query_syntax_error: target module operation failed: ", "Parse error"},
      {"UPDATE 'user:q_fail' SET name = 'x';", "query_invalid_record_target: ", " statement using value: '"},
      {"RETURN string::len(1);", "query_type_mismatch: ", "Expected `"},
      {"CREATE repo_node SET dir = 'q/', name = 'n', file_type = 'PDF';",
       "query_assertion_failed: ", "must conform to"},
      {"CREATE repo_node SET dir = 'q/', name = 'n', file_type = 'md', body = '', body_len = 0, byte_size = 0, "
       "content_sha256 = crypto::sha256(''), q_bogus = 1;",
       "query_unknown_field: ", ""},
      {"CREATE repo_node SET dir = 'q/', name = 5;", "query_type_mismatch: ", "coerce"},
  };
  const auto admin = root_admin_context("q_fail_admin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto failed = run_query(
        c.code.starts_with("query_a") || c.code.starts_with("query_u") || c.sql.starts_with("CREATE") ? admin : member,
        c.sql);
    ASSERT_FALSE(failed) << *failed;
    EXPECT_THAT(failed.error().text, StartsWith(c.code));
    EXPECT_THAT(failed.error().text, HasSubstr(c.fragment));
  }
}

// A text the database refused before running any of it (one it cannot
// parse, one the front will not hand the engine) and a statement it ran and
// refused: the answer says what the database said, and no word of an
// uncertain outcome.
TEST(QueryTool, ARefusedTextSaysWhatTheDatabaseSaidAndNothingMore) {
  const auto who = member_context("q_refused");
  struct Case {
    std::string name;
    std::string sql;
    std::string said;  // the database's words
  };
  const Case cases[] = {
      {"a misspelt keyword", "SELEC 1;", "Parse error"},
      {"a missing condition", "SELECT * FROM q_refused WHERE;", "Parse error"},
      {"1,001 prefix operators", "RETURN " + std::string(1001, '!') + "true;", "The query is too deeply nested to run"},
      {"a field path built as it runs", R"(RETURN type::field("a" + "b");)",
       "The query passes type::field or type::fields a value built when it runs"},
      {"a record id built as it runs", R"(RETURN ("t:" + "1").to_record();)",
       "The query reads a record id from a value built when it runs"},
      {"an embedded script function", "RETURN function() { return 1; };",
       "Problem with embedded script function. Embedded functions are not enabled."},
      {"a statement that ran and threw", "RETURN 1; THROW 'not this one';", "not this one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = run_query(who, c.sql);
    ASSERT_FALSE(refused) << *refused;
    EXPECT_THAT(refused.error().text, HasSubstr(c.said));
    EXPECT_THAT(refused.error().text, Not(HasSubstr(std::string(audit::kSessionUncertainSentence))));
  }
}

// Texts the database engine would recurse on past its stack, which ended
// the front's whole process (and the service then sent them again): the
// front refuses them in words before the engine sees them, and the same
// front process answers the next query.
TEST(QueryTool, TextsNestedPastTheEnginesStackAreRefusedAndTheFrontStaysUp) {
  const auto who = member_context("q_deep");
  const auto pid = test::db_front_pid();
  struct Case {
    std::string name;
    std::string sql;
    std::size_t bytes;
  };
  std::string casts;
  for (int i = 0; i < 10000; ++i) casts += "<string>";
  std::string slashes;
  for (int i = 0; i < 200000; ++i) slashes += "/ ";
  const Case cases[] = {
      {"1,000 prefix operators", "RETURN " + std::string(1000, '!') + "true;", 1012},
      {"10,000 casts", "RETURN " + casts + "1;", 80009},
      {"200,000 slashes", "RETURN " + slashes + ";", 400008},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.sql.size(), c.bytes);
    auto refused = run_query(who, c.sql);
    ASSERT_FALSE(refused) << *refused;
    EXPECT_THAT(refused.error().text, HasSubstr("The query is too deeply nested to run: one of its expressions chains "
                                                "or nests more than 1000 operators, casts and brackets."));
    EXPECT_TRUE(test::db_front_running());
    EXPECT_EQ(test::db_front_pid(), pid);
    auto after = run_query(who, "RETURN 1;");
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, "[1]");
  }
  // A field path the engine parses when the statement runs, built there
  // past its stack: refused, since the front cannot read it.
  auto built = run_query(who, R"(RETURN type::field("a[WHERE " + string::repeat("!", 30000) + "true]");)");
  ASSERT_FALSE(built) << *built;
  EXPECT_THAT(built.error().text, HasSubstr("The query passes type::field or type::fields a value built when it runs"));
  EXPECT_TRUE(test::db_front_running());
  EXPECT_EQ(test::db_front_pid(), pid);
  // So is a record id it reads from such a text, 100,000 brackets deep.
  const std::string brackets = R"(("t:" + string::repeat("[", 100000) + string::repeat("]", 100000)))";
  const std::string concat = R"(string::concat("t:", string::repeat("[", 100000), string::repeat("]", 100000)))";
  for (const auto& form : {"RETURN type::record" + brackets + ";", "RETURN <record>" + brackets + ";",
                           // A comment inside the cast, and the method form.
                           "RETURN </*c*/record>" + concat + ";", "RETURN " + concat + ".to_record();"}) {
    SCOPED_TRACE(form);
    auto record = run_query(who, form);
    ASSERT_FALSE(record) << *record;
    EXPECT_THAT(record.error().text, HasSubstr("The query reads a record id from a value built when it runs"));
    EXPECT_TRUE(test::db_front_running());
    EXPECT_EQ(test::db_front_pid(), pid);
  }
  // A few hundred levels are the engine's to answer.
  std::string sum = "RETURN 1";
  for (int i = 0; i < 600; ++i) sum += " + 1";
  auto answered = run_query(who, sum + ";");
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, "[601]");
}

// A statement that ran past its own TIMEOUT reached the database: the client
// reads that it timed out, not that the database is unreachable.
TEST(QueryTool, AStatementTimeoutIsNoUnreachableDatabase) {
  auto timed_out =
      run_query(member_context("q_timeout"), "SELECT * FROM [1, 2] WHERE sleep(300ms) = NONE TIMEOUT 20ms;");
  ASSERT_FALSE(timed_out) << *timed_out;
  EXPECT_THAT(timed_out.error().text, HasSubstr("The query was not executed because it exceeded the timeout: 20ms"));
  EXPECT_THAT(timed_out.error().text,
              ::testing::Not(HasSubstr("unreachable")));  // absence-marker: structural (a fixed text)
}

// Texts of the database's own answers that speak of timeouts and
// connections are the answers, not a transport failure.
TEST(QueryTool, ADatabaseAnswerIsNeverCalledUnreachable) {
  const auto who = member_context("q_words");
  for (const auto* sql : {"TIMEOUT banana", "RETURN 'timeout' +;", "THROW 'connection timed out'",
                          "THROW 'error sending request for url (http://127.0.0.1:8000/rpc): connection refused'"}) {
    SCOPED_TRACE(sql);
    auto failed = run_query(who, sql);
    ASSERT_FALSE(failed) << *failed;
    EXPECT_THAT(failed.error().text,
                ::testing::Not(
                    HasSubstr("unreachable")));  // absence-marker: structural (the fixed text of a transport failure)
  }
  auto thrown = run_query(who, "THROW 'connection timed out'");
  ASSERT_FALSE(thrown);
  EXPECT_THAT(thrown.error().text, HasSubstr("connection timed out"));
}

// An answer past the query's bound is refused while it is read, and said to
// be too large; the session goes on.
TEST(QueryTool, AnAnswerPastItsBoundIsTooLarge) {
  test::EnvGuard env;
  env.set("KAVRO_QUERY_ANSWER_LIMIT_BYTES", "100000");
  const auto who = member_context("q_large");
  auto large = run_query(who, "RETURN array::repeat('QzLargeAnswerXq', 10000);");
  ASSERT_FALSE(large) << large->size();
  // The statements ran; only their answer was not taken, so what they did is
  // still to be looked at, as the audit's note says.
  EXPECT_THAT(large.error().text,
              StartsWith("query_answer_too_large: the database's answer to this query passed 100000 bytes. Select "
                         "fewer rows or fields (LIMIT, a narrower SELECT, count() instead of the rows) and run it "
                         "again."));
  EXPECT_THAT(
      large.error().text,
      ::testing::Not(HasSubstr("unreachable")));  // absence-marker: structural (the fixed text of a transport failure)
  EXPECT_EQ(large.error().code, audit::ToolErrc::kAnswerTooLarge);
  // A failure that only reads like one is not of that kind.
  auto worded = run_query(who, "THROW 'query_answer_too_large: said by the query';");
  ASSERT_FALSE(worded);
  EXPECT_THAT(worded.error().text, HasSubstr("query_answer_too_large: said by the query"));
  EXPECT_EQ(worded.error().code, audit::ToolErrc::kFailed);
  auto small = run_query(who, "RETURN array::len(array::repeat('QzLargeAnswerXq', 10000));");
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(*small, "[10000]");

  // However often a member asks for too much, the log hears of it once a
  // minute, as a warning; another member's first time is noted too.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(run_query(who, "RETURN array::repeat('QzLargeAnswerXq', 10000);"));
  const auto other = member_context("q_large_other");
  EXPECT_FALSE(run_query(other, "RETURN array::repeat('QzLargeAnswerXq', 10000);"));
  const auto log = testing::internal::GetCapturedStderr();
  std::size_t notes = 0;
  for (auto at = log.find("completion is uncertain"); at != std::string::npos;
       at = log.find("completion is uncertain", at + 1)) {
    ++notes;
    const auto line_start = log.rfind('\n', at);
    const auto line = log.substr(line_start == std::string::npos ? 0 : line_start + 1, at - line_start);
    EXPECT_NE(line.find("warn"), std::string::npos) << line;
  }
  // The first member's note fell in the first call above, before the capture.
  EXPECT_EQ(notes, 1u) << log;
}

// What a member can do at will leaves the log a warning, not an error, and
// once a minute: a write the database refuses to read, a call the client
// cancels.
TEST(QueryTool, AnUncertainEndAMemberCausesIsAWarningOnceAMinute) {
  const auto who = member_context("q_uncertain_end");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(run_query(who, "CREATE ai_connection:qzuncertain SET label = ;"));
  }
  const auto router = tool_table::tool_router(tool_table::RouteCaller{who.caller, who.service});
  const auto* query = router.find("query");
  ASSERT_NE(query, nullptr);
  // Cancelled well after the call went out: a loaded machine took past
  // 300 ms to send it, and a call cancelled before it reached the database
  // is not uncertain.
  for (int i = 0; i < 2; ++i) {
    mcp::CallContext ctx;
    const njson args{{"module", "root"}, {"sql", "RETURN sleep(20s); RETURN 1;"}};
    auto answer = test::run([&ctx, query, &args]() -> boost::asio::awaitable<std::expected<njson, mcp::RpcError>> {
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(
          ex,
          [&ctx]() -> boost::asio::awaitable<void> {
            co_await async::sleep_for(std::chrono::seconds(5));
            ctx.cancelled.fire();
          },
          boost::asio::detached);
      co_return co_await query->call(ctx, args);
    }());
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["isError"], true);
  }
  const auto log = testing::internal::GetCapturedStderr();
  std::vector<std::string> heads;
  for (auto at = log.find("completion is uncertain"); at != std::string::npos;
       at = log.find("completion is uncertain", at + 1)) {
    const auto line_start = log.rfind('\n', at);
    heads.push_back(log.substr(line_start == std::string::npos ? 0 : line_start + 1, at - line_start));
  }
  ASSERT_EQ(heads.size(), 1u) << log;
  EXPECT_NE(heads[0].find("warn"), std::string::npos) << heads[0];
}

// Definitions the word screen lets through are the engine's to refuse.
TEST(QueryTool, RecordSessionsCannotDefine) {
  const auto admin = root_admin_context("q_def_admin");
  const auto member = member_context("q_def_member");
  const std::string statements[] = {
      "DEFINE PARAM $q_x VALUE 1;",
      "REMOVE PARAM $q_none;",
      "DEFINE ACCESS q_acc ON DATABASE TYPE RECORD DURATION FOR SESSION 1h;",
      "DEFINE USER q_user ON DATABASE PASSWORD 'secret-password' ROLES OWNER;",
      "ACCESS q_acc SHOW ALL;",
      "DEFINE NAMESPACE q_ns;",
  };
  for (const auto* who : {&admin, &member}) {
    for (const auto& sql : statements) {
      SCOPED_TRACE(sql);
      auto refused = run_query(*who, sql);
      EXPECT_FALSE(refused) << *refused;
    }
  }
  EXPECT_FALSE(test::value_in(admission_world().registry, "RETURN (INFO FOR DB).params;").contains("q_x"));
  EXPECT_FALSE(test::value_in(admission_world().registry, "RETURN (INFO FOR DB).accesses;").contains("q_acc"));
}

TEST(CurrentUser, DescribesTheCallerThroughTheInProcessRoad) {
  const auto tools_table = dispatch::builtin_in_process_tools();
  const auto* route = tools_table.find("current_user");
  ASSERT_NE(route, nullptr);
  auto member = member_context("q_me");
  {
    auto caller = std::make_shared<tool_kit::CallerState>(*member.caller);
    caller->email_claim = "token@example.org";
    member.caller = std::move(caller);
  }
  auto boxed = route->start(member, "current_user", njson::object());
  ASSERT_TRUE(boxed) << boxed.error();
  auto answer = test::run(std::move(*boxed));
  ASSERT_TRUE(answer) << answer.error();
  const auto reply = njson::parse(*answer);
  EXPECT_EQ(reply["is_admin"], false);
  EXPECT_EQ(reply["auth"],
            (njson{{"email", "token@example.org"}, {"is_admin_claim", nullptr}, {"subject", "user:q_me"}}));
  EXPECT_EQ(reply["user"]["id"], "user:q_me");
  EXPECT_EQ(reply["user"]["email"], "q_me@example.org");
  EXPECT_EQ(reply["user"]["is_admin"], false);
  EXPECT_EQ(*answer,
            R"({"auth":{"email":"token@example.org","is_admin_claim":null,"subject":"user:q_me"},"is_admin":false,)"
            R"("user":{"email":"q_me@example.org","home_directory":"users/q-me","id":"user:q_me","is_admin":false,)"
            R"("name":"q_me"}})");
}

// A session's tools run each call as the token its own request admitted,
// not as the one that opened the session.
TEST(CurrentUser, EachSessionCallRunsAsItsOwnRequestsToken) {
  const auto member = member_context("q_tokens");
  // The root declares current_user, projected as the watcher would have it,
  // and the member may read its tools folder.
  const auto& w = admission_world();
  std::filesystem::create_directories(w.root_dir / "system");
  std::ofstream(w.root_dir / "system/declaration.json") << "{}\n";
  test::value_in(
      w.registry,
      "LET $p = { handler: 'builtin_current_user', input_schema: '{\"type\":\"object\"}' }; "
      "LET $n = CREATE ONLY repo_node SET dir = 'system/tools/', name = 'current_user', file_type = 'md', "
      "properties = $p; "
      "UPDATE type::record('repo_node_body', record::id($n.id)) MERGE { body: 'Who am I.', properties: $p }; "
      "CREATE access_grant SET user = user:q_tokens, path_prefix = 'system/', access = 'file'; RETURN true;");
  auto opener = std::make_shared<tool_kit::CallerState>(*member.caller);
  opener->email_claim = "opener@example.org";
  auto router = tool_table::tool_router(tool_table::RouteCaller{opener, member.service});
  tool_table::keep_session_tools(router);
  const auto* use_tool = router.find("use_tool");
  ASSERT_NE(use_tool, nullptr);

  auto later = std::make_shared<tool_kit::CallerState>(*member.caller);
  later->email_claim = "later@example.org";
  http::RequestExtensions values;
  values.insert(tool_table::RequestCaller{later});
  mcp::CallContext ctx;
  ctx.extensions = std::make_shared<const http::RequestExtensions>(std::move(values));
  auto answer =
      test::run(use_tool->call(ctx, njson{{"tool", "current_user"}, {"module", "root"}, {"args", njson::object()}}));
  ASSERT_TRUE(answer) << answer.error().message;
  const auto text = (*answer)["content"][0]["text"].get<std::string>();
  EXPECT_THAT(text, HasSubstr(R"("email":"later@example.org")"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("opener@example.org")));
}

// A call the client has cancelled (or whose session ended) runs no statement.
TEST(QueryTool, ACancelledCallRunsNoStatement) {
  const auto admin = root_admin_context("q_cancelled");
  auto router = tool_table::tool_router(tool_table::RouteCaller{admin.caller, admin.service});
  const auto* query = router.find("query");
  ASSERT_NE(query, nullptr);
  mcp::CallContext ctx;
  ctx.cancelled.fire();
  auto answer =
      test::run(query->call(ctx, njson{{"module", "root"}, {"sql", "UPDATE user:q_cancelled SET name = 'ran';"}}));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["isError"], true);
  EXPECT_EQ((*answer)["content"][0]["text"], "tool call cancelled");
  EXPECT_EQ(test::value_in(admission_world().registry, "SELECT VALUE name FROM ONLY user:q_cancelled;"), "q_cancelled");
  // The same call uncancelled runs.
  mcp::CallContext uncancelled;
  auto ran = test::run(
      query->call(uncancelled, njson{{"module", "root"}, {"sql", "UPDATE user:q_cancelled SET name = 'ran';"}}));
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ((*ran)["isError"], false) << ran->dump();
  EXPECT_EQ(test::value_in(admission_world().registry, "SELECT VALUE name FROM ONLY user:q_cancelled;"), "ran");
}

// A call cancelled while the database runs its first statement leaves the
// rest of the text unrun: the service drops its connection, and the front
// stops a query whose client has gone before its next statement.
TEST(QueryTool, ACallCancelledMidStatementRunsNoLaterStatement) {
  const auto admin = root_admin_context("q_cancelled_mid");
  auto router = tool_table::tool_router(tool_table::RouteCaller{admin.caller, admin.service});
  const auto* query = router.find("query");
  ASSERT_NE(query, nullptr);
  const std::string started = "qcancel_Zyxwvq_started_marker";
  const std::string marker = "qcancel_Zyxwvq_midsleep_marker";
  // The first statement lands before the sleep, so the call is cancelled
  // only once the database is in the text, however slow the machine; the
  // sleep is long enough to outlast the wait for that landing.
  const auto sql = fmt::format(
      "UPDATE user:q_cancelled_mid SET name = '{}'; RETURN sleep(10s); UPDATE user:q_cancelled_mid SET name = '{}';",
      started, marker);
  std::atomic<bool> in_text = false;
  std::atomic<bool> done = false;
  std::thread watcher([&] {
    const auto probe = fmt::format("SELECT VALUE id FROM user WHERE name = '{}';", started);
    while (!done && !in_text) {
      if (!test::value_in(admission_world().registry, probe).empty()) in_text = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  mcp::CallContext ctx;
  const njson args{{"module", "root"}, {"sql", sql}};
  const auto stopped = test::db_front_stopped_queries();
  auto answer =
      test::run([&ctx, &in_text, &done, query, &args]() -> boost::asio::awaitable<std::expected<njson, mcp::RpcError>> {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(
            ex,
            [&ctx, &in_text, &done]() -> boost::asio::awaitable<void> {
              while (!in_text && !done) co_await async::sleep_for(std::chrono::milliseconds(20));
              ctx.cancelled.fire();
            },
            boost::asio::detached);
        auto answered = co_await query->call(ctx, args);
        done = true;
        co_return answered;
      }());
  done = true;
  watcher.join();
  ASSERT_TRUE(in_text) << "the first statement never landed";
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["isError"], true);
  EXPECT_THAT((*answer)["content"][0]["text"].get<std::string>(), StartsWith("tool call cancelled")) << answer->dump();
  // Once the front has stopped the query at the end of the sleep, the
  // statement after it can no longer land.
  ASSERT_TRUE(test::wait_for_db_front_stopped_query(stopped));
  EXPECT_EQ(
      test::value_in(admission_world().registry, fmt::format("SELECT VALUE id FROM user WHERE name = '{}';", marker)),
      njson::array());
}

// A transaction sent whole could not be stopped by a cancelled call, so the
// tool refuses it (and live queries and options) before anything runs; the
// block its refusal points to lands whole or not at all.
TEST(QueryTool, TransactionsAreRefusedAndABlockLandsWhole) {
  const auto who = root_admin_context("q_txn");
  root_admin_context("q_txn_other");
  const auto name = [] {
    return test::value_in(admission_world().registry, "SELECT VALUE name FROM ONLY user:q_txn;");
  };
  const std::string refused_marker = "qtxn_Wqzvjk_refused_marker";
  for (const auto* sql : {"BEGIN; LET $x = sleep(1s); UPDATE user:q_txn SET name = '{}'; COMMIT;",
                          "BEGIN TRANSACTION; UPDATE user:q_txn SET name = '{}'; CANCEL TRANSACTION;",
                          "UPDATE user:q_txn SET name = '{}'; LIVE SELECT * FROM user;",
                          "OPTION IMPORT; UPDATE user:q_txn SET name = '{}';"}) {
    const auto text = fmt::format(fmt::runtime(sql), refused_marker);
    SCOPED_TRACE(text);
    auto answer = run_query(who, text);
    ASSERT_FALSE(answer) << *answer;
    EXPECT_THAT(answer.error().text, StartsWith("query does not run "));
    EXPECT_THAT(answer.error().text, HasSubstr("RETURN { ...; ... };"));
    EXPECT_EQ(name(), "q_txn");
  }
  auto thrown =
      run_query(who, "RETURN { UPDATE user:q_txn SET name = 'qtxn_Wqzvjk_thrown_marker'; THROW 'stopped'; };");
  EXPECT_FALSE(thrown);
  EXPECT_EQ(name(), "q_txn");
  auto whole = run_query(
      who, "RETURN { UPDATE user:q_txn SET name = 'landed'; UPDATE user:q_txn_other SET name = 'landed too'; };");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(name(), "landed");
  EXPECT_EQ(test::value_in(admission_world().registry, "SELECT VALUE name FROM ONLY user:q_txn_other;"), "landed too");
  // Words that only name fields run.
  auto fields = run_query(who, "RETURN { commit: 1, live: 2 }.commit; LET $begin = 3; RETURN $begin;");
  ASSERT_TRUE(fields) << fields.error();
  EXPECT_EQ(*fields, "[1,null,3]");
}

// The database reads U+00A0, U+3000 and the other Unicode spaces between
// words as it reads a blank: a transaction or live query spaced with any of
// them is refused as well, and changes nothing.
TEST(QueryTool, StatementsSpacedWithAnySpaceTheDatabaseReadsAreRefused) {
  const auto who = root_admin_context("q_spaced");
  const auto name = [] {
    return test::value_in(admission_world().registry, "SELECT VALUE name FROM ONLY user:q_spaced;");
  };
  const char32_t engine_spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0xA0,   0x1680,
                                    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
                                    0x2008, 0x2009, 0x200A, 0x202F, 0x205F, 0x3000};
  const std::string update = "UPDATE user:q_spaced SET name = 'qspaced_Vxkqzt_refused_marker';";
  for (const char32_t cp : engine_spaces) {
    std::string s;
    text::append_utf8(s, cp);
    for (const auto& sql : {"BEGIN" + s + "; " + update + " COMMIT" + s + ";",
                            "BEGIN" + s + "TRANSACTION; " + update + " COMMIT" + s + "TRANSACTION;",
                            update + " LIVE" + s + "SELECT * FROM user;"}) {
      SCOPED_TRACE(sql);
      auto answer = run_query(who, sql);
      ASSERT_FALSE(answer) << *answer;
      EXPECT_THAT(answer.error().text, StartsWith("query does not run "));
      EXPECT_EQ(name(), "q_spaced");
    }
  }
}

// A file the watcher has projected into repo_node.
void put_projected(std::string_view dir, std::string_view name, std::string_view type, std::string_view text) {
  const auto& w = admission_world();
  test::put_on_disk(w.registry, fmt::format("{}{}.{}", dir, name, type), text);
  test::value_in(w.registry, fmt::format("LET $t = '{}'; LET $n = CREATE ONLY repo_node SET dir = '{}', name = '{}', "
                                         "file_type = '{}', body_len = string::len($t), byte_size = string::len($t), "
                                         "content_sha256 = crypto::sha256($t); "
                                         "UPDATE type::record('repo_node_body', record::id($n.id)) SET body = $t;",
                                         text, dir, name, type));
}

ToolResult convert(const tool_kit::ServiceContext& context, std::string path, std::string operation) {
  const auto table = dispatch::builtin_in_process_tools();
  const auto* route = table.find("convert_file");
  EXPECT_NE(route, nullptr);
  auto boxed =
      route->start(context, "convert_file", njson{{"module", "root"}, {"path", path}, {"operation", operation}});
  if (!boxed) return std::unexpected(boxed.error());
  return test::run(std::move(*boxed));
}

TEST(ConvertFile, AnAdministratorsRequestIsPending) {
  const auto admin = root_admin_context("c_admin");
  const auto member = member_context("c_member", true);
  put_projected("convert/", "scan", "pdf", "pdf bytes");

  auto wrong_kind = convert(admin, "convert/scan.pdf", "describe");
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().text, "unsupported_format");
  // In the member's own home, which the member may read.
  put_projected("users/c-member/", "own", "pdf", "pdf bytes");
  auto not_admin = convert(member, "users/c-member/own.pdf", "pdf_text");
  ASSERT_FALSE(not_admin);
  EXPECT_EQ(not_admin.error().text, "admin_required");
  auto unknown = convert(admin, "convert/scan.pdf", "local_ocr");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().text, StartsWith("convert_file: invalid arguments: "));

  auto pending = convert(admin, "convert/scan.pdf", "pdf_text");
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(*pending, R"({"attempt":1,"operation":"pdf_text","path":"convert/scan.pdf","state":"pending"})");
  EXPECT_EQ(test::value_in(admission_world().registry,
                           "SELECT VALUE state FROM ONLY conversion_request WHERE path = 'convert/scan.pdf' LIMIT 1;"),
            "pending");
  // The one active conversion keeps the next request waiting.
  put_projected("convert/", "other", "wav", "riff");
  auto busy = convert(admin, "convert/other.wav", "transcribe");
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_EQ(*busy, R"({"active_path":"convert/scan.pdf","path":"convert/other.wav","state":"busy"})");
  const auto rows = audit_rows_of(admission_world().registry, "c_admin");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back()["tool"], "convert_file");
  EXPECT_EQ(rows.back()["inputs"],
            (njson{{"module", "root"}, {"operation", "transcribe"}, {"path", "convert/other.wav"}}));
}

TEST(ConvertFile, AnUnprojectedFileAsksForARepair) {
  const auto admin = root_admin_context("c_repair");
  test::value_in(admission_world().registry, "DELETE repo_reconciliation_request;");
  auto answer = convert(admin, "convert/nowhere.wav", "transcribe");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"({"path":"convert/nowhere.wav","state":"source_not_reconciled"})");
  EXPECT_EQ(test::value_in(admission_world().registry, "RETURN count(SELECT * FROM repo_reconciliation_request);"), 1);
}

}  // namespace
}  // namespace kavro::query
