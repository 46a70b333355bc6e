// The database client against the real database front.

#include <atomic>
#include <fstream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "../config/env_guard.hpp"
#include "config/config_loader.hpp"
#include "db/connection.hpp"
#include "db/fresh_token.hpp"
#include "db/record_signin_identity.hpp"
#include "db_front.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"

namespace kavro::db {
namespace {

using test::run;

config::EnvConfig config_for(const test::TestDatabase& where) {
  const auto& front = test::db_front();
  config::EnvConfig c;
  c.customer = "acme";
  c.module_root = "/srv/modules/acme";
  c.surreal_user = front.user;
  c.surreal_pass = front.pass;
  c.surreal_endpoint = "ws://127.0.0.1:" + std::to_string(front.port) + "/";
  c.surreal_namespace = where.ns;
  c.surreal_database = where.db;
  return c;
}

DbClient connect(const test::TestDatabase& where) {
  auto client = run(connect_database(config_for(where)));
  if (!client) throw std::runtime_error(client.error().text());
  return std::move(*client);
}

TEST(DbClient, SignsInFromTheEnvironmentFileAndQueries) {
  const auto where = test::fresh_database();
  const auto& front = test::db_front();
  test::TempDir root;
  std::filesystem::create_directories(root.path() / ".kavro");
  std::ofstream(root.path() / ".kavro/dev.env")
      << "# local stack\nexport KAVRO_CUSTOMER=acme\nSURREAL_USER=" << front.user << "\nSURREAL_PASS='" << front.pass
      << "'\nSURREAL_ENDPOINT=\"ws://127.0.0.1:" << front.port << "\"\nSURREAL_NAMESPACE=" << where.ns
      << "\nSURREAL_DATABASE=" << where.db << "\n";
  test::EnvGuard env;
  for (auto* name : {"KAVRO_ENV_FILE", "KAVRO_CUSTOMER", "SURREAL_USER", "SURREAL_PASS", "SURREAL_ENDPOINT",
                     "SURREAL_NAMESPACE", "SURREAL_DATABASE", "MCP_BIND"}) {
    env.unset(name);
  }
  env.set("MODULE_ROOT", root.path().string());
  auto config = config::load_config();
  ASSERT_TRUE(config.has_value()) << config.error().text();
  auto client = run(connect_database(*config));
  ASSERT_TRUE(client.has_value()) << client.error().text();
  auto r = run(query_statement(QueryBindings(*client, "RETURN [$session.ns, $session.db];")));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(json::write_sorted(*r), "[\"" + where.ns + "\",\"" + where.db + "\"]");
}

TEST(DbClient, BindingsOfEveryJsonTypeRoundTrip) {
  const auto client = connect(test::fresh_database());
  const auto nested = *json::read(R"({"b":[1,2.5,"x",null,{"deep":true}],"a":"\u00e9\ud83d\ude00"})");
  QueryBindings q(client, "RETURN [$s, $i, $neg, $big, $f, $t, $n, $arr, $obj, $quote];");
  q.bind("s", "text with 'quotes' and $dollar")
      .bind("i", 42)
      .bind("neg", -7)
      .bind("big", std::uint64_t{9007199254740993ULL})
      .bind("f", 1.5)
      .bind("t", true)
      .bind("n", nullptr)
      .bind("arr", std::vector<int>{1, 2, 3})
      .bind("obj", nested)
      .bind("quote", "\"; DELETE user; --");
  auto r = run(query_statement(std::move(q)));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(json::write_sorted(*r), R"(["text with 'quotes' and $dollar",42,-7,9007199254740993,1.5,true,null,[1,2,3],)"
                                    R"({"a":"é😀","b":[1,2.5,"x",null,{"deep":true}]},"\"; DELETE user; --"])");
}

TEST(DbClient, StatementsReadAndWriteThroughBothRoutes) {
  const auto where = test::fresh_database();
  // Test databases are strict: a table exists only once it is defined.
  test::expect_ok(test::root_sql(where, "DEFINE TABLE item SCHEMALESS;"));
  const auto client = connect(where);
  auto created = run(query_statements(QueryBindings(client,
                                                    "CREATE item:one SET name = $name; CREATE item:two SET name = "
                                                    "$other; SELECT VALUE name FROM item ORDER BY name;")
                                          .bind("name", "alpha")
                                          .bind("other", "beta")));
  ASSERT_TRUE(created.has_value()) << created.error().text();
  ASSERT_EQ(created->size(), 3u);
  EXPECT_EQ(json::write_sorted((*created)[2]), R"(["alpha","beta"])");

  // No bindings: /sql.
  auto count = run(query_statement(QueryBindings(client, "RETURN count(SELECT * FROM item);")));
  ASSERT_TRUE(count.has_value()) << count.error().text();
  EXPECT_EQ(json::write_sorted(*count), "2");

  // A failure in the third statement fails the whole call.
  auto failed =
      run(query_statements(QueryBindings(client, "RETURN $a; RETURN $b; THROW 'third';").bind("a", 1).bind("b", 2)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "database: SurrealDB query error: \"An error occurred: third\"");
}

TEST(DbClient, ThrowInsideATransactionReportsItsCause) {
  const auto where = test::fresh_database();
  test::expect_ok(test::root_sql(where, "DEFINE TABLE t SCHEMALESS;"));
  const auto client = connect(where);
  auto r = run(query_statement(
      QueryBindings(client, "BEGIN; CREATE t:1 SET v = $v; THROW 'boom'; CREATE t:2; COMMIT;").bind("v", 1)));
  ASSERT_FALSE(r.has_value());
  // Engine wording: the generated LET lines succeed, CREATE is "not executed",
  // THROW carries the cause and COMMIT reports a cancelled transaction.
  EXPECT_EQ(r.error().text(),
            "database: SurrealDB query error: \"The query was not executed due to a failed transaction\"\n"
            "Caused by: An error occurred: boom");
  // Nothing was written.
  auto none = run(query_statement(QueryBindings(client, "SELECT * FROM t;")));
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_EQ(json::write_sorted(*none), "[]");
}

TEST(DbClient, EngineErrorTexts) {
  const auto client = connect(test::fresh_database());
  // A parse error through /rpc is the request's error object.
  auto rpc = run(query_statement(QueryBindings(client, "SELECT * FROM WHERE $x;").bind("x", 1)));
  ASSERT_FALSE(rpc.has_value());
  EXPECT_TRUE(rpc.error().text().starts_with(
      R"(database: SurrealDB RPC query error: {"code":-32000,"kind":"Validation","message":"Parse error: )"))
      << rpc.error().text();
  // Through /sql the server answers 400.
  auto sql = run(query_statement(QueryBindings(client, "SELECT * FROM")));
  ASSERT_FALSE(sql.has_value());
  EXPECT_TRUE(sql.error().text().starts_with("database: SurrealDB HTTP 400 Bad Request: ")) << sql.error().text();
  // A missing table is recognisable.
  auto missing = run(query_statement(QueryBindings(client, "SELECT * FROM nosuch;")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "database: SurrealDB query error: \"The table 'nosuch' does not exist\"");
  EXPECT_TRUE(is_missing_table_error(missing.error().text()));
  // A refused binding sends nothing and reports its message.
  auto refused = run(query_statement(QueryBindings(client, "RETURN 1;").bind("__kavro_x", 1)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "database: reserved query binding name `__kavro_x`");
}

TEST(DbClient, BootstrapTextDefinesANamespaceWithALiteralBinding) {
  const auto client = connect(test::fresh_database());
  const std::string ns = "boot_" + std::to_string(::getpid());
  auto r =
      run(query_statements(QueryBindings(client, "DEFINE NAMESPACE IF NOT EXISTS $ns; INFO FOR ROOT;").bind("ns", ns)));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_NE(json::write_sorted((*r)[1]).find(ns), std::string::npos);
}

TEST(DbClient, RefreshesATokenWithinAMinuteOfExpiry) {
  const auto where = test::fresh_database();
  const std::string user = "short_" + std::to_string(::getpid());
  test::root_sql(where, "DEFINE USER " + user +
                            " ON ROOT PASSWORD 'pw-short' ROLES OWNER DURATION FOR TOKEN 50s, FOR SESSION 1h;");
  auto config = config_for(where);
  config.surreal_user = user;
  config.surreal_pass = "pw-short";
  auto client = run(connect_database(config));
  ASSERT_TRUE(client.has_value()) << client.error().text();
  const auto first = *current_token(*client);
  ASSERT_TRUE(first->claims.exp.has_value());
  EXPECT_LE(*first->claims.exp, *unix_now() + 50);
  // Each query sees a token that expires within 60 s and signs in afresh.
  const auto copy = *client;
  auto r = run(query_statement(QueryBindings(copy, "RETURN 1;")));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const auto second = *current_token(*client);
  EXPECT_NE(second, first);  // renewed through the copy, seen by the original
  EXPECT_TRUE(second->claims.exp.has_value());
}

TEST(DbClient, SignsInAgainAfterARefusedToken) {
  const auto client = connect(test::fresh_database());
  {
    std::unique_lock lock(client.token->mutex);
    client.token->token = make_token("eyJhbGciOiJIUzUxMiJ9.eyJleHAiOjk5OTk5OTk5OTl9.bm90LWEtc2lnbmF0dXJl");
  }
  auto r = run(query_statement(QueryBindings(client, "RETURN $x;").bind("x", "after refusal")));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->as_string(), "after refusal");
  EXPECT_NE((*current_token(client))->text.find("eyJ"), std::string::npos);
  EXPECT_EQ((*current_token(client))->text.find("bm90LWEtc2lnbmF0dXJl"), std::string::npos);

  // A bearer-only handle cannot recover: the 401 reaches the decoder.
  auto bearer = client;
  bearer.credentials.reset();
  bearer.token = std::make_shared<TokenCell>();
  bearer.token->token = make_token("not-a-token");
  auto refused = run(query_statement(QueryBindings(bearer, "RETURN 1;")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("database: SurrealDB HTTP 401 Unauthorized: "))
      << refused.error().text();
}

TEST(DbClient, ModuleConnectionsAreCachedAndShareOneToken) {
  const auto where = test::fresh_database();
  ConnectionCache cache;
  const auto config = config_for(where);
  auto a = run(module_system_connection(cache, config, where.ns, where.db));
  ASSERT_TRUE(a.has_value()) << a.error().text();
  auto b = run(module_system_connection(cache, config, where.ns, where.db));
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(a->token, b->token);
  EXPECT_EQ(cache.size(), 1u);
  auto trailing = config;
  trailing.module_root += "/";
  auto c = run(module_system_connection(cache, trailing, where.ns, where.db));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->token, a->token);
  auto other = config;
  other.customer = "someone-else";
  auto d = run(module_system_connection(cache, other, where.ns, where.db));
  ASSERT_TRUE(d.has_value());
  EXPECT_NE(d->token, a->token);
  EXPECT_EQ(cache.size(), 2u);

  auto wrong = config;
  wrong.surreal_pass = "wrong";
  auto refused = run(module_system_connection(cache, wrong, where.ns, where.db));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("database: SurrealDB signin HTTP 401 Unauthorized: "))
      << refused.error().text();
  EXPECT_EQ(cache.size(), 2u);
}

TEST(DbClient, ConcurrentQueriesOnCopiesShareOnePool) {
  const auto client = connect(test::fresh_database());
  const auto opened_before = client.http->connections_opened();
  boost::asio::thread_pool pool(4);
  constexpr int kWorkers = 8;
  constexpr int kEach = 25;
  std::atomic<int> ok{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  for (int w = 0; w < kWorkers; ++w) {
    boost::asio::co_spawn(
        boost::asio::make_strand(pool),
        [&, w, copy = client]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            const int n = w * 1000 + i;
            auto r = co_await query_statement(QueryBindings(copy, "RETURN $n * 2;").bind("n", n));
            if (r && r->as_i64() == n * 2) {
              ++ok;
            } else {
              std::lock_guard lock(failures_mutex);
              failures.push_back(r ? json::write_sorted(*r) : r.error().text());
            }
          }
        },
        boost::asio::detached);
  }
  pool.join();
  EXPECT_EQ(ok.load(), kWorkers * kEach);
  EXPECT_TRUE(failures.empty()) << failures.front();
  // Each worker keeps reusing a pooled connection: at most one per worker.
  EXPECT_LE(client.http->connections_opened() - opened_before, static_cast<std::size_t>(kWorkers));
}

TEST(DbClient, RecordSignInReturnsTheSignedInRecord) {
  const auto where = test::fresh_database();
  test::root_sql(where,
                 "DEFINE TABLE user SCHEMALESS PERMISSIONS FOR select WHERE id = $auth;"
                 "DEFINE ACCESS account ON DATABASE TYPE RECORD SIGNIN (SELECT * FROM user WHERE email = $email AND "
                 "crypto::argon2::compare(pass, $password)) DURATION FOR TOKEN 1h, FOR SESSION 1h;"
                 "CREATE user:alice SET email = 'alice@example.com', pass = crypto::argon2::generate('s3cret');");
  const auto client = connect(where);
  auto who = run(record_signin_identity(client, "account", "alice@example.com", "s3cret"));
  ASSERT_TRUE(who.has_value()) << who.error().text();
  EXPECT_EQ(who->first, "user:alice");
  EXPECT_FALSE(who->second.empty());

  auto refused = run(record_signin_identity(client, "account", "alice@example.com", "wrong"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("database: SurrealDB record signin HTTP ")) << refused.error().text();
}

}  // namespace
}  // namespace kavro::db
