// Request sessions opened through a real local admission on the database
// front: the caller's principal, scope-change refusals, the uncertain lock
// and the token exchange.

#include "request/request_session.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "json/writer.hpp"
#include "run_awaitable.hpp"
#include "session/local_admission.hpp"
#include "session_world.hpp"

namespace kavro::session {
namespace {

using test::run;

// Each call opens a new session, so a test can lock one without touching another. It throws on
// failure because gtest's ASSERT macros work only in functions that return void; the exception
// still fails the test.
request::RequestSession admit(std::string subject = "user:alice") {
  const auto& w = test::session_world();
  auto session = run(
      resolve_admission_target({std::move(subject), w.target_module, w.stage, "root"}, w.registry_client, w.settings));
  if (!session) throw std::runtime_error(session.error().text());
  return std::move(*session);
}

// Folds a value or an error into one string so that a single comparison covers both. Values are
// JSON, so a string keeps its quotes: "1" and 1 stay different. The session is const, yet a query
// can still make it uncertain, because that flag is held through a pointer.
std::string query_outcome(const request::RequestSession& s, std::string sql, const request::Bindings& bindings = {}) {
  auto r = run(request::request_query(s, std::move(sql), bindings));
  return r ? json::write_compact(*r) : r.error().text();
}

TEST(RequestSession, AStatementCarriesTheNextStepsReadAsItsCompanion) {
  auto s = admit();
  // The read returns both $auth and a binding, so its answer shows that it ran as the caller and
  // with its own parameters.
  const request::CompanionRead next{"RETURN [<string>$auth, $probe];", {{"probe", json::Value::string("p")}}};
  // The call returns only the value of its own statement. The answer to the companion read is kept
  // in the session until a later step asks for it.
  auto first = run(request::request_query_with_companion(s, "RETURN 1 + 1;", next));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(json::write_compact(*first), "2");
  // Asked once from what came with the first request, then of the database.
  auto taken = request::take_companion_answer(s, next.sql, next.bindings);
  // There are two layers to check: the outer one says whether an answer was waiting, the inner one
  // whether that read succeeded. Hence the double dereference below.
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(json::write_compact(**taken), R"(["user:alice","p"])");
  // Taking an answer uses it up, so a second step with the same SQL cannot be served an old value.
  EXPECT_FALSE(request::take_companion_answer(s, next.sql, next.bindings));
  EXPECT_EQ(query_outcome(s, next.sql, next.bindings), R"(["user:alice","p"])");

  // The first statement's failure is the request's, as request_query gives
  // it, and drops the read; a failed read waits for its step. Both are
  // refusals the database answered, so neither session becomes uncertain.
  auto t = admit();
  // This text is the baseline for the two cases that follow: a failure must read the same whether
  // its statement was sent alone, with a companion or as one.
  const auto alone = query_outcome(t, "SELECT * FROM no_such_table;");
  EXPECT_FALSE(t.is_uncertain());
  auto u = admit();
  auto failed = run(request::request_query_with_companion(u, "SELECT * FROM no_such_table;", next));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), alone);
  EXPECT_FALSE(u.is_uncertain());
  // With the first statement failed, no answer may be left behind for a later step to pick up.
  EXPECT_EQ(u.companion, nullptr);
  auto v = admit();
  const request::CompanionRead failing{"SELECT * FROM no_such_table;", {}};
  // The reverse case: the main statement succeeds and only the read fails. The call as a whole
  // must still succeed, as the failure belongs to the step that will ask for the read.
  ASSERT_TRUE(run(request::request_query_with_companion(v, "RETURN 1;", failing)));
  EXPECT_FALSE(v.is_uncertain());
  // The step asks in the usual way and gets the stored failure as its own error.
  auto read = run(request::request_query_or_companion(v, failing.sql, failing.bindings));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), alone);
  EXPECT_FALSE(v.is_uncertain());
}

TEST(RequestSession, ReadsSentAheadAnswerTheStepsThatAskThemWithoutARequest) {
  auto s = admit();
  const request::CompanionRead settings{"RETURN 1;", {}};
  const request::CompanionRead grant{"RETURN $path;", {{"path", json::Value::string("notes/a.md")}}};
  // Answers the database would never give, so an answer shows where it came from.
  s.companion = std::make_shared<request::CompanionAnswers>(request::CompanionAnswers{
      {settings, json::Value::string("settings sent ahead")}, {grant, json::Value::string("grant sent ahead")}});
  // Both the statement and its companion are already waiting, so no request is needed. The
  // database would have answered 1, so the planted text proves the source.
  auto first = run(request::request_query_with_companion(s, settings.sql, grant));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(json::write_compact(*first), R"("settings sent ahead")");
  // A built-in running in this admission shares what is left.
  request::RequestSession shared;
  shared.client = s.client;
  // The list is shared, not copied, so an answer taken through one session is gone for the other.
  // The check on s below depends on this.
  shared.companion = s.companion;
  auto taken = request::take_companion_answer(shared, grant.sql, grant.bindings);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(json::write_compact(**taken), R"("grant sent ahead")");
  EXPECT_FALSE(request::take_companion_answer(s, grant.sql, grant.bindings));
  // With only one of the two waiting, both are asked of the database.
  s.companion->push_back({settings, json::Value::string("settings sent ahead")});
  // The grant's answer was used up above, so only the settings are waiting. The call then sends
  // both, and returns 1 from the database instead of the planted text.
  auto again = run(request::request_query_with_companion(s, settings.sql, grant));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(json::write_compact(*again), "1");
  // A plain query goes to the database and leaves the waiting answer alone, which is why the grant
  // can still be taken on the next line.
  EXPECT_EQ(query_outcome(s, grant.sql, grant.bindings), R"("notes/a.md")");
  taken = request::take_companion_answer(s, grant.sql, grant.bindings);
  ASSERT_TRUE(taken && *taken);
  // The path itself, and not "grant sent ahead", shows that this answer came with the second
  // request.
  EXPECT_EQ(json::write_compact(**taken), R"("notes/a.md")");
  EXPECT_FALSE(s.is_uncertain());
}

TEST(RequestSession, LocalAdmissionRunsAsTheCallerAndLeavesNoLiveGrant) {
  const auto& w = test::session_world();
  auto s = admit();
  EXPECT_EQ(s.ns, w.target_module);
  EXPECT_EQ(s.incarnation, w.target_incarnation);
  EXPECT_EQ(s.database, "stage");
  EXPECT_EQ(s.principal, "user:alice");
  EXPECT_EQ(s.expected_principal, "user:alice");
  // The session's client must hold a bearer token only. System credentials here would let a
  // statement run as more than the caller.
  EXPECT_TRUE(s.client.bearer_only());
  ASSERT_EQ(s.chain.size(), 1u);
  EXPECT_EQ(s.chain[0].module.module.text(), w.target_module);

  EXPECT_EQ(query_outcome(s, "RETURN $auth.id;"), "\"user:alice\"");
  // The number is given as the text 41 but bound as a JSON number, so the addition gives 42.
  EXPECT_EQ(query_outcome(s, "RETURN $x + 1;", {{"x", json::Value::number("41")}}), "42");
  // The first statement's value, not the last one's.
  EXPECT_EQ(query_outcome(s, "LET $a = 1; RETURN 2;"), "null");
  // This variant returns one result for each statement. LET counts as one of them with a null
  // value, so there are two results and the last is 1 + 1.
  auto all = run(request::request_query_statements(s, "LET $a = 1; RETURN $a + 1;"));
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(json::write_compact(all->back()), "2");

  // The session is still open at this point and is used again below. The grant that admitted it is
  // gone already, so the session does not depend on it.
  EXPECT_EQ(test::live_session_grants(), nlohmann::json::array());

  // The target for repository work is derived from the session. Its chain entry carries two names
  // for one module: the id used as the namespace, and the key "target" used for its directory.
  const auto target = s.repo_target();
  EXPECT_EQ(target.auth_id, "user:alice");
  EXPECT_EQ(target.tenant, "acme");
  EXPECT_EQ(target.module_root, "/srv/modules/acme");
  ASSERT_EQ(target.chain.size(), 1u);
  EXPECT_EQ(target.chain[0].module_id, w.target_module);
  EXPECT_EQ(target.chain[0].directory_key, "target");

  // Finishing takes the session by move and reports whether it could be ended cleanly, so nothing
  // may use s afterwards.
  EXPECT_TRUE(request::finish_request_session(std::move(s)));
}

TEST(RequestSession, RefusesEveryScopeChange) {
  auto s = admit();
  const std::string refused =
      "module session rejected scope-changing SQL: raw SurrealQL scope changes are not available through MCP (USE); "
      "request scope comes from the authenticated database connection";
  struct Case {
    std::string_view sql;
    bool refused;
  };
  // The word use counts in any letter case, after another statement, and even where it is only a
  // table or field name. It does not count inside a string, a comment or backticks. The bare word
  // user in the backtick case passes, so a longer word that begins with use is left alone.
  const Case cases[] = {
      {"USE NS other DB stage; RETURN 1;", true},
      {"use db other;", true},
      {"RETURN 1; UsE NS root;", true},
      {"SELECT * FROM use;", true},
      {"SELECT use FROM user;", true},
      {"RETURN 'USE NS root';", false},
      {"-- USE NS root\nRETURN 1;", false},
      {"/* use */ RETURN 1;", false},
      {"RETURN 1; # use", false},
      {"SELECT `use` FROM user;", false},
      {"RETURN 'user';", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // All cases share one session. If a refusal locked it, the accepted statements further down
    // the table would fail too.
    auto r = run(request::request_query(s, std::string(c.sql)));
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), refused);
    } else {
      EXPECT_TRUE(r) << r.error().text();
    }
  }
  // Refusals send nothing and leave the session usable.
  EXPECT_FALSE(s.is_uncertain());
  // The namespace is still the admitted one after five attempts to change or mention it.
  EXPECT_EQ(query_outcome(s, "RETURN session::ns();"), "\"target-mod\"");
  EXPECT_TRUE(request::finish_request_session(std::move(s)));
}

TEST(RequestSession, UncertainOutcomeLocksTheSession) {
  struct Case {
    std::string_view name, sql;
    request::Bindings bindings;
    std::string_view first_error;
  };
  // Both cases use harmless SQL and fail on the binding name alone: one begins with a digit, the
  // other with the reserved prefix. Unlike a scope change, such a failure locks the session.
  const Case cases[] = {
      {"bad binding name",
       "RETURN 1;",
       {{"1x", json::Value()}},
       "target module operation failed: database: invalid query binding name `1x`"},
      {"reserved binding name",
       "RETURN 1;",
       {{"__kavro_x", json::Value()}},
       "target module operation failed: database: reserved query binding name `__kavro_x`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session is needed for each case, because no later statement clears the lock.
    auto s = admit();
    auto first = run(request::request_query(s, std::string(c.sql), c.bindings));
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().text().starts_with(c.first_error)) << first.error().text();
    EXPECT_TRUE(s.is_uncertain());
    EXPECT_EQ(query_outcome(s, "RETURN 1;"),
              "target module operation failed: request session has an uncertain prior operation");
    // Also a refusal that would otherwise be a scope change: the lock is checked first.
    EXPECT_EQ(query_outcome(s, "USE NS x;"),
              "target module operation failed: request session has an uncertain prior operation");
    // An uncertain session cannot be finished either, so a caller cannot mistake it for one that
    // ended well.
    auto finished = request::finish_request_session(std::move(s));
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().text(),
              "target module operation failed: uncertain request operation cannot be terminalized");
  }
}

// A refusal the database answered changed nothing and its outcome is known:
// the session goes on with the next statement and ends cleanly.
TEST(RequestSession, ARefusalTheDatabaseAnsweredLeavesTheSessionUsable) {
  struct Case {
    std::string_view name, sql;
  };
  const Case cases[] = {
      {"a THROW", "THROW 'refusedQzxKplmW';"},
      {"a table the database does not have", "SELECT * FROM no_such_table;"},
      {"a later statement of several", "RETURN 1; THROW 'refusedQzxKplmW';"},
      {"a function refusing inside a transaction", "BEGIN; LET $x = 1; THROW 'refusedQzxKplmW'; COMMIT;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = admit();
    // This form reads the result of every statement. In `RETURN 1; THROW ...` the first one has a
    // value, yet the call fails as a whole.
    auto first = run(request::request_query_statements(s, std::string(c.sql)));
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().text().starts_with("target module operation failed: database: SurrealDB query error: "))
        << first.error().text();
    EXPECT_FALSE(s.is_uncertain());
    EXPECT_EQ(query_outcome(s, "RETURN 1;"), "1");
    EXPECT_TRUE(request::finish_request_session(std::move(s)));
  }
}

TEST(RequestSession, FlagSetBetweenPreparationAndExecution) {
  auto s = admit();
  auto prepared = request::prepare_request_query(s, "RETURN 1;");
  ASSERT_TRUE(prepared);
  // The flag is set after preparation has passed its own check. Execution has to look at it again,
  // or a statement prepared earlier would slip past the lock.
  s.uncertain->store(true);
  auto r = run(request::execute_request_statement(std::move(*prepared)));
  ASSERT_FALSE(r);
  // Execution returns a lower-level error, so it is converted before the comparison. The extra
  // "database: " in the text sets this late refusal apart from the one made before a statement is
  // prepared.
  EXPECT_EQ(module::lib_error_into_substrate(r.error()).text(),
            "target module operation failed: database: request session has an uncertain prior operation");
}

TEST(RequestSession, AMovedFromSessionRefusesWork) {
  auto s = admit();
  // The state that tells whether work is allowed goes to the new owner. The old object has to
  // answer as locked, which gives a refusal instead of a query on emptied members.
  request::RequestSession moved = std::move(s);
  EXPECT_FALSE(moved.is_uncertain());
  // NOLINTNEXTLINE(bugprone-use-after-move): what a moved-from session answers is the point.
  EXPECT_TRUE(s.is_uncertain());
  EXPECT_EQ(query_outcome(s, "RETURN 1;"),
            "target module operation failed: request session has an uncertain prior operation");
  // The refusal on the old object did not lock the new one.
  EXPECT_EQ(query_outcome(moved, "RETURN 1;"), "1");
}

TEST(RequestSession, AbandonedStatementMakesTheSessionUncertain) {
  auto s = admit();
  {
    // The context has its own block so that it is destroyed before the checks below. The session
    // is declared outside and outlives the task, which refers to it.
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          // The task is suspended here and never resumed, so the failure line after it runs only
          // if the statement was allowed to finish.
          auto r = co_await request::request_query(s, "SLEEP 2s; RETURN 1;");
          ADD_FAILURE() << "the statement was not abandoned";
        },
        boost::asio::detached);
    // Runs the query up to its first wait on the database, which sleeps;
    // destroying the context then drops the waiting task.
    io.poll();
    // A statement in flight does not make the session uncertain by itself.
    EXPECT_FALSE(s.is_uncertain());
  }
  // Dropping the task leaves nobody to learn whether the statement took effect, and that is what
  // sets the flag.
  EXPECT_TRUE(s.is_uncertain());
  auto finished = request::finish_request_session(std::move(s));
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().text(),
            "target module operation failed: uncertain request operation cannot be terminalized");
}

TEST(RequestSession, TokenExchangeNeedsTheSameIdentity) {
  auto a = admit();
  auto b = admit();
  // Two separate admissions of the same user to the same module count as one identity, so a token
  // may pass between them.
  EXPECT_TRUE(request::sync_session_token(a, b));

  auto other = admit();
  // Only the principal is changed. The session still holds a working token for alice, so the
  // refusal comes from comparing the identities.
  other.principal = "user:proj";
  // A copy of the token text, taken first so that the check below can show that a refused exchange
  // wrote nothing.
  const auto before = a.client.token->token;
  auto refused = request::sync_session_token(a, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "target module operation failed: The reply's original caller and module could not be readmitted.");
  EXPECT_EQ(a.client.token->token, before);

  // Chains are not part of the identity.
  b.chain.clear();
  EXPECT_TRUE(request::sync_session_token(a, b));

  // Only b is locked and a is still usable. One uncertain side is enough to refuse the exchange.
  b.uncertain->store(true);
  auto locked = request::sync_session_token(a, b);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().text(), "target module operation failed: request session has an uncertain prior operation");
}

}  // namespace
}  // namespace kavro::session
