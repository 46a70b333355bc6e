/*
 * Runs the database client against servers on the local machine and checks both what it returns
 * and what it puts on the wire. Most tests give a FakeHttpServer a handler that picks a Reply by
 * request target, build a handle on its URL, drive one awaitable to its end with test::run, and
 * then read back the requests the server recorded. Handlers and clocks capture test locals by
 * reference, so those locals are declared before the server or client that uses them. Token times
 * are tested by replacing the handle's wall_clock, while retry and readiness waits are real ones
 * measured on the steady clock.
 */
#include "db/transport.hpp"

#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../http_client/fake_http_server.hpp"
#include "codec/base64.hpp"
#include "db/answer_watch.hpp"
#include "db/connection.hpp"
#include "db/fresh_token.hpp"
#include "db/record_signin_identity.hpp"
#include "db/signin.hpp"
#include "db_front.hpp"
#include "log/logger.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace kavro::db {
namespace {

using test::FakeHttpServer;
using test::HeldPort;
using Reply = FakeHttpServer::Reply;
using namespace std::chrono_literals;

// Only the middle part comes from the argument; the first and last parts are fixed text, and
// ".sig" is no real signature. That is enough for code that reads the claims and for fake servers
// that check no signature. The same payload gives the same token, so a test can rebuild the one it
// expects.
std::string jwt(std::string_view payload) {
  return "eyJhbGciOiJIUzI1NiJ9." + codec::base64url_encode(payload) + ".sig";
}

std::uint64_t now_secs() { return *unix_now(); }

// The clock value is made signed before the sum so that a negative offset gives a time in the
// past: at 1000 with -100 the claim is 900. The doubled braces are fmt's way to write a literal
// brace.
std::string token_expiring_in(std::int64_t seconds, std::string_view tag) {
  return jwt(fmt::format(R"({{"exp":{},"tag":"{}"}})", static_cast<std::int64_t>(now_secs()) + seconds, tag));
}

// An answer to a query of one statement: the array has one entry per statement. Tests use it where
// only the success matters, or to compare a body unchanged.
const std::string kOkSql = R"([{"status":"OK","result":[1],"time":"1ms"}])";

// With credentials false the handle is bearer-only: it holds a token but nothing to sign in with,
// so a refused token cannot be replaced by the client itself. The tests use that switch to tell
// the two ways of handling a 401 apart.
DbClient client_for(const FakeHttpServer& server, std::string token, bool credentials = true,
                    http::HttpClientOptions options = {}) {
  auto c = make_client(server.url(), "ns1", "db1", "acme", "/srv/m",
                       credentials ? std::optional(DbCredentials{"root", "pw"}) : std::nullopt,
                       std::make_shared<http::HttpClient>(options), std::move(token));
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do not
  // compile in a function that returns one.
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Keeps the order of the list it is given, so an index into the result counts the sends to that
// one path, whatever requests to other paths lie between them. The target must match exactly.
std::vector<FakeHttpServer::Request> to_path(const std::vector<FakeHttpServer::Request>& all, std::string_view path) {
  std::vector<FakeHttpServer::Request> out;
  for (const auto& r : all) {
    if (r.target == path) out.push_back(r);
  }
  return out;
}

// The bindings choose the route: a statement without any goes to /sql as plain text, and one with
// a bound value goes to /rpc as JSON. Both must carry the same headers in the same order.
TEST(Transport, RoutesAndHeaders) {
  FakeHttpServer server([](const auto& r) {
    if (r.target == "/rpc")
      return Reply{
          // Three results with the first two null: the test expects "x", so the value returned has
          // to come from the last one.
          200,
          R"({"id":"kavro-query","result":[{"status":"OK","result":null},{"status":"OK","result":null},{"status":"OK","result":"x"}]})"};
    return Reply{200, kOkSql};
  });
  const auto client = client_for(server, "tok");
  auto sql = test::run(query_statement(QueryBindings(client, "RETURN 1;")));
  ASSERT_TRUE(sql.has_value()) << sql.error().text();
  auto rpc = test::run(query_statement(QueryBindings(client, "RETURN $a;").bind("a", "x")));
  ASSERT_TRUE(rpc.has_value()) << rpc.error().text();
  EXPECT_EQ(rpc->as_string(), "x");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  struct Want {
    std::string target, content_type;
  };
  // In the order the two queries were run above, since each entry is compared with the request at
  // the same index.
  const Want want[] = {{"/sql", "text/plain"}, {"/rpc", "application/json"}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].target);
    const auto& r = seen[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, want[i].target);
    std::vector<std::string> names;
    for (const auto& [k, v] : r.headers) names.push_back(k);
    // Compares the order of the headers as well as their presence. The first header is skipped and
    // the next five are taken, so the request must have at least six for this range to be valid.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.begin() + 6),
              (std::vector<std::string>{"Accept", "Content-Type", "Authorization", "Surreal-NS", "Surreal-DB"}));
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("Content-Type"), want[i].content_type);
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    EXPECT_EQ(r.header("Surreal-NS"), "ns1");
    EXPECT_EQ(r.header("Surreal-DB"), "db1");
  }
  EXPECT_EQ(seen[0].body, "RETURN 1;");
}

// A handle without a namespace acts at the root: a database header would
// make the server create that database, not strict, before the statement.
TEST(Transport, AHandleWithoutNamespaceSendsNoNamespaceOrDatabaseHeader) {
  FakeHttpServer server([](const auto&) { return Reply{200, kOkSql}; });
  // The two empty strings are the namespace and the database, which is what makes this a handle
  // that acts at the root.
  auto client = make_client(server.url(), "", "", "acme", "/srv/m", DbCredentials{"root", "pw"},
                            std::make_shared<http::HttpClient>(), "tok");
  ASSERT_TRUE(client.has_value());
  auto sql = test::run(query_statement(QueryBindings(*client, "DEFINE NAMESPACE x;")));
  ASSERT_TRUE(sql.has_value()) << sql.error().text();
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  for (const auto& [name, value] : seen[0].headers) {
    EXPECT_NE(name, "Surreal-NS");
    EXPECT_NE(name, "Surreal-DB");
  }
}

// The five waits add up to 200 + 400 + 800 + 1600 + 3200 ms, so this test takes at least 6.2 s.
TEST(Transport, ServerDownForGoodGetsSixAttemptsWithDoublingWaits) {
  // Held to the end of the test, so that no other program can start to listen on this port while
  // the attempts go on.
  const HeldPort gone;
  const auto port = gone.port();
  std::vector<std::chrono::steady_clock::time_point> attempts;
  http::HttpClientOptions options;
  // The hook runs for each connection attempt, which is the only way to count them here: no server
  // exists to record a request.
  options.on_connect = [&](const http::HttpOrigin&) { attempts.push_back(std::chrono::steady_clock::now()); };
  auto client = make_client("http://127.0.0.1:" + std::to_string(port), "n", "d", "", "", std::nullopt,
                            std::make_shared<http::HttpClient>(options), "tok");
  ASSERT_TRUE(client.has_value());
  auto r = test::run(query_statement(QueryBindings(*client, "RETURN 1;")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::LibError::Kind::kHttp);
  ASSERT_EQ(attempts.size(), 6u);
  // The waits the resends take, doubling; each attempt came no sooner than
  // its wait allows (a loaded machine only makes them later).
  const std::chrono::milliseconds nominal[] = {200ms, 400ms, 800ms, 1600ms, 3200ms};
  // Stops the test if the lengths differ, since the loop below indexes both arrays.
  ASSERT_EQ(std::size(kConnectRetryDelays), std::size(nominal));
  // Six attempts have five gaps: the gap before attempt i + 1 must be at least nominal[i], for
  // example 200 ms between the first two.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(kConnectRetryDelays[i], nominal[i]) << "retry " << i + 1;
    EXPECT_GE(attempts[i + 1] - attempts[i], nominal[i]) << "retry " << i + 1;
  }
}

// A database that answers its health goes on working on a long request,
// which keeps its own limit; one that answers nothing, not even its
// health, or answers its health with an error status (a front whose engine
// gives no answer), ends the wait as a database out of reach does, long
// before the request's own limit.
TEST(Transport, AWaitEndsOnlyWhenTheDatabaseAnswersNothing) {
  // Short values for the test. The healthy case answers after 600 ms, which is long beside 50 ms,
  // so the two or more health requests counted below have room to happen during the wait.
  const AnswerWatch watch{50ms, 5s};
  struct Case {
    const char* name;
    bool healthy;
    Reply health;
  };
  for (const auto& c :
       {Case{"answers its health", true, Reply{200, ""}}, Case{"answers nothing", false, Reply{.hang = true}},
        Case{"says it cannot serve", false, Reply{503, R"({"code":503})"}}}) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([&](const FakeHttpServer::Request& r) {
      // The health answer and the statement's answer are set apart, since the point is that the
      // first decides how long the client waits for the second.
      if (r.target == "/health") return c.health;
      // Answered after many health checks, or never.
      return c.healthy ? Reply{200, kOkSql, {}, 600ms} : Reply{.hang = true};
    });
    auto database = http::parse_http_url(server.url());
    ASSERT_TRUE(database.has_value());
    http::ClientRequest request;
    request.method = "POST";
    request.origin = database->first;
    request.target = "/sql";
    request.body = "RETURN 1;";
    // Far longer than the watch's own times, so a failure that comes early is due to the watch and
    // not to this limit.
    request.timeout = std::chrono::minutes(2);
    http::HttpClient client;
    const auto answer = test::run(send_to_database(client, request, watch));
    if (c.healthy) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      EXPECT_EQ(answer->body, kOkSql);
      // Shows that the health was asked while the statement was still waiting, so the long answer
      // was received under the watch and not without it.
      EXPECT_GE(to_path(server.requests(), "/health").size(), 2u);
    } else {
      ASSERT_FALSE(answer.has_value());
      // The error has the kind of an ordinary timeout, so the message is what sets this case
      // apart. It has to survive database_transport_failure, because is_database_unanswered is
      // asked about the converted error.
      EXPECT_EQ(answer.error().kind, http::HttpErrc::kTimeout);
      EXPECT_EQ(answer.error().message, kDatabaseUnanswered);
      EXPECT_TRUE(is_database_unanswered(database_transport_failure(answer.error(), server.url() + "/sql")));
    }
  }
}

// A real front whose engine takes no write: a transaction past its
// storage's bounds (made small here, so a few MiB are past them) leaves
// every later write unanswered, while the front's HTTP loop and the
// engine's reads still answer. Its health says so in words, and the
// service's client gives up on the write as on a database that answers
// nothing (which the service answers 503).
TEST(Transport, AWriteToAnEngineThatTakesNoWriteEndsAsUnanswered) {
  // Declared before the front so that it is destroyed after it: the storage directory must exist
  // for as long as the front uses it.
  test::TempDir dir;
  // The write buffers are two of 1 MiB each. The transaction below writes 4,000 × 2,048 bytes,
  // about 7.8 MiB, which is well past them.
  const test::OwnDbFront front(test::stack_storage(dir.path() / "db"),
                               {{"SURREAL_ROCKSDB_BLOCK_CACHE_SIZE", "4194304"},
                                {"SURREAL_ROCKSDB_WRITE_BUFFER_SIZE", "1048576"},
                                {"SURREAL_ROCKSDB_MAX_WRITE_BUFFER_NUMBER", "2"}});
  const auto port = front.info().port;
  // Sends straight to the front, past the client under test, so that setting up the state does not
  // depend on the client's own waits and retries.
  const auto sql = [&](std::string body) {
    test::HttpCall call{"POST", "/sql", {}, std::move(body), std::chrono::seconds(60)};
    call.headers = {{"Authorization", "Bearer " + front.info().root_token},
                    {"Surreal-NS", "app"},
                    {"Surreal-DB", "main"},
                    {"Accept", "application/json"}};
    return test::http_call(port, call);
  };
  const auto health = [&] {
    return test::http_call(port, test::HttpCall{"GET", "/health", {}, {}, std::chrono::seconds(60)});
  };
  // Asked before the large transaction as well, so that the 503 at the end can be put down to that
  // transaction and not to a front that was never healthy.
  EXPECT_EQ(health().status, 200);
  // 4,000 rows of 2 KiB in one transaction: answered, and the last write
  // the storage takes.
  const auto wedging =
      sql("DEFINE TABLE note SCHEMALESS; FOR $i IN array::range(0, 4000) { CREATE note SET body = string::repeat('x', "
          "2048) };");
  ASSERT_EQ(wedging.status, 200) << wedging.body;

  auto client = make_client(front.info().endpoint, "app", "main", "", "", std::nullopt,
                            std::make_shared<http::HttpClient>(), front.info().root_token);
  ASSERT_TRUE(client.has_value());
  // A small write to another table: its size cannot be the reason it fails, so the failure shows
  // the state the engine was left in.
  const auto wrote = test::run(query_statement(QueryBindings(*client, "CREATE other:1;")));
  ASSERT_FALSE(wrote.has_value());
  EXPECT_TRUE(is_database_unanswered(wrote.error())) << wrote.error().text();
  const auto said = health();
  EXPECT_EQ(said.status, 503);
  EXPECT_NE(said.body.find("The database's engine does not answer: a write of the front's own to its storage"),
            std::string::npos)
      << said.body;
}

TEST(Transport, ServerBackWithinASecondIsReachedOnAResend) {
  HeldPort held;
  const auto port = held.port();
  // Lives outside the thread because the server must go on answering after the thread that starts
  // it has ended.
  std::optional<FakeHttpServer> later;
  // The resends come about 0.2, 0.6 and 1.4 s after the first attempt, so a server that starts at
  // 1 s is missed by the early ones and found at about 1.4 s, or by a later resend on a slow
  // machine.
  std::thread starter([&] {
    std::this_thread::sleep_for(1s);
    // The held port is moved into the server, so it listens on the very number the client was
    // already given.
    later.emplace([](const auto&) { return Reply{200, kOkSql}; }, std::move(held));
  });
  auto client = make_client("http://127.0.0.1:" + std::to_string(port), "n", "d", "", "", std::nullopt,
                            std::make_shared<http::HttpClient>(), "tok");
  auto r = test::run(query_statement(QueryBindings(*client, "RETURN 1;")));
  // Joined before any assertion: a failed ASSERT leaves the function, and destroying a thread that
  // is still joinable ends the whole program.
  starter.join();
  ASSERT_TRUE(r.has_value()) << r.error().text();
}

// The server takes a write on a kept connection and closes it unanswered,
// as a database that crashed after running it does: the caller gets the
// failure and the write ran once; the client's next query is answered.
TEST(Transport, AWriteWhoseConnectionDiesAfterItRanIsNotSentAgain) {
  // Counted by the server's handler and read by the test, hence atomic.
  std::atomic<int> writes{0};
  FakeHttpServer server([&](const auto& r) {
    if (r.body.find("CREATE") == std::string::npos) return Reply{200, kOkSql};
    ++writes;
    // Counted first and dropped after, which stands for a write that took effect although its
    // answer was lost. A resend would raise the count to two.
    return Reply{.drop = true};
  });
  const auto client = client_for(server, "tok");
  using Answer = std::expected<QueryStatementResult, error::LibError>;
  // One run: idle connections are kept per execution context.
  const auto answers = test::run([&]() -> boost::asio::awaitable<std::vector<Answer>> {
    // The coroutine reads its captures through the lambda object, which is a temporary. It lasts
    // to the end of the full statement, and test::run has finished the coroutine by then.
    std::vector<Answer> out;
    for (const auto* text : {"RETURN 1;", "CREATE counter SET n = 1;", "RETURN 1;"}) {
      out.push_back(co_await query_statement(QueryBindings(client, text)));
    }
    co_return out;
  }());
  ASSERT_TRUE(answers[0].has_value()) << answers[0].error().text();
  ASSERT_FALSE(answers[1].has_value());
  EXPECT_NE(answers[1].error().text().find("error reading answer"), std::string::npos) << answers[1].error().text();
  ASSERT_TRUE(answers[2].has_value()) << answers[2].error().text();
  EXPECT_EQ(writes.load(), 1);
  const auto sent = to_path(server.requests(), "/sql");
  ASSERT_EQ(sent.size(), 3u);
  // The write went out on the connection kept from the first query. Without this check the test
  // could pass on a new connection and say nothing about the case of a kept one.
  EXPECT_EQ(sent[0].connection, sent[1].connection);
}

TEST(Transport, ErrorStatusIsNotResentAndBodiesAreMadeValidUtf8) {
  // The bytes ff and fe can begin no UTF-8 character, so each becomes one replacement character.
  // The final e2 82 is a three-byte character cut short, and the two bytes together become one.
  FakeHttpServer server([](const auto&) { return Reply{500, "bad \xff\xfe body \xe2\x82"}; });
  const auto client = client_for(server, "tok");
  static const Variables kNone;
  auto answer = test::run(send_query(client, "RETURN 1;", kNone));
  // send_query hands back an HTTP error status as an answer; query_statement, called further down,
  // is what turns the same reply into an error.
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "bad \xEF\xBF\xBD\xEF\xBF\xBD body \xEF\xBF\xBD");
  EXPECT_EQ(server.requests().size(), 1u);
  auto r = test::run(query_statement(QueryBindings(client, "RETURN 1;")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "database: SurrealDB HTTP 500 Internal Server Error: bad \xEF\xBF\xBD\xEF\xBF\xBD body \xEF\xBF\xBD");
}

TEST(Transport, NotYetValidTokenIsResentOnceWithTheSameToken) {
  // The server's clock is ahead: it refuses the token the first time. Our
  // clock is stepped back after the first send, so the token still reads as
  // not yet valid and goes out once more, unchanged.
  int sql = 0;
  std::atomic<std::int64_t> refused_at{0};
  FakeHttpServer server([&](const auto& r) {
    // Only the first /sql request is refused. The count goes up for /sql alone, as && skips it for
    // other targets.
    if (r.target == "/sql" && ++sql == 1) {
      refused_at = std::chrono::steady_clock::now().time_since_epoch().count();
      return Reply{401, "not yet"};
    }
    return Reply{200, kOkSql};
  });
  const double nbf = 2'000'000'000;
  // Built without credentials, so a new sign-in cannot be what makes the second send succeed.
  auto client = client_for(server, jwt(R"({"nbf":2000000000})"), false);
  // At nbf, except for half a second after the refusal, when it reads one second earlier.
  client.wall_clock = [&]() -> std::optional<double> {
    // Zero means that nothing was refused yet. After a refusal the clock reads 1999999999 for 500
    // ms, one second before nbf, and then 2000000000 again, so the client's readiness wait can
    // end.
    const auto at = refused_at.load();
    // Raw tick counts are compared with a count of nanoseconds, which relies on a steady clock
    // that ticks in nanoseconds.
    const auto since = std::chrono::steady_clock::now().time_since_epoch().count() - at;
    return at != 0 && since < std::chrono::nanoseconds(500ms).count() ? nbf - 1 : nbf;
  };
  auto r = test::run(query_statement(QueryBindings(client, "RETURN 1;")));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), seen[1].header("Authorization"));
}

TEST(Transport, ReadinessWaitBounds) {
  FakeHttpServer server([](const auto&) { return Reply{200, kOkSql}; });
  // Ten minutes ahead: far past the bound, so a request that waited for it
  // would stand out under any load.
  auto client = client_for(server, jwt(R"({"nbf":1000600})"));
  // The clock stands still at 1000000 and the token starts at 1000600, so it is 600 s early and
  // would stay so however long the client waited.
  client.wall_clock = []() -> std::optional<double> { return 1'000'000.0; };
  auto far = test::run(query_statement(QueryBindings(client, "RETURN 1;")));
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().text(), "database: credential is not yet valid within the bounded readiness wait");

  // With no clock the token's start cannot be judged, and the request fails instead of going out
  // unchecked.
  client.wall_clock = []() -> std::optional<double> { return std::nullopt; };
  auto no_clock = test::run(query_statement(QueryBindings(client, "RETURN 1;")));
  ASSERT_FALSE(no_clock.has_value());
  EXPECT_EQ(no_clock.error().text(), "database: credential readiness clock is unavailable");
  // Neither failure may have sent anything: the readiness check comes before the first send.
  EXPECT_TRUE(server.requests().empty());

  // nbf 0.3 s ahead: the request waits for it, then goes, by the client's
  // own clock read as the request arrives.
  const auto t0 = std::chrono::steady_clock::now();
  // Starts 0.3 s before the token's nbf of 1000000 and runs at real speed, so the wait can be met.
  // The handler reads the same clock, which makes the arrival time comparable with nbf.
  const auto near_clock = [t0] {
    return 999'999.7 + std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::atomic<double> arrived_at{0};
  FakeHttpServer near_server([&](const auto&) {
    arrived_at = near_clock();
    return Reply{200, kOkSql};
  });
  auto near = client_for(near_server, jwt(R"({"nbf":1000000})"));
  near.wall_clock = [&]() -> std::optional<double> { return near_clock(); };
  auto ok = test::run(query_statement(QueryBindings(near, "RETURN 1;")));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(near_server.requests().size(), 1u);
  EXPECT_GE(arrived_at.load(), 1'000'000.0);
}

TEST(Transport, RefusedTokenSignsInAgainTwiceThenReportsThe401) {
  // Goes into each token handed out, so the first sign-in gives n = 1 and the second n = 2, and
  // the headers below show which sign-in each resend used.
  int signins = 0;
  FakeHttpServer server([&](const auto& r) {
    if (r.target == "/signin")
      return Reply{200, R"({"code":200,"token":")" + jwt(fmt::format(R"({{"n":{}}})", ++signins)) + "\"}"};
    return Reply{401, "There was a problem with authentication"};
  });
  const auto client = client_for(server, "old");
  auto r = test::run(query_statement(QueryBindings(client, "RETURN 1;")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "database: SurrealDB HTTP 401 Unauthorized: There was a problem with authentication");
  const auto seen = server.requests();
  const auto sql = to_path(seen, "/sql");
  const auto signin = to_path(seen, "/signin");
  // Three sends for two sign-ins: the old token, then n = 1, then n = 2. After the third refusal
  // the 401 goes to the caller.
  ASSERT_EQ(sql.size(), 3u);
  ASSERT_EQ(signin.size(), 2u);
  EXPECT_EQ(sql[0].header("Authorization"), "Bearer old");
  EXPECT_EQ(sql[1].header("Authorization"), "Bearer " + jwt(R"({"n":1})"));
  EXPECT_EQ(sql[2].header("Authorization"), "Bearer " + jwt(R"({"n":2})"));
  // The second sign-in is held back by at least 250 ms after the send that was refused, so a
  // server that refuses everything is not asked in a tight loop.
  EXPECT_GE(signin[1].at - sql[1].at, 250ms);
  EXPECT_EQ(signin[0].body, R"({"pass":"pw","user":"root"})");
  EXPECT_EQ(signin[0].header("Authorization"), "");
  // The cell keeps the last sign-in's token for every copy of the handle.
  EXPECT_EQ((*current_token(client))->text, jwt(R"({"n":2})"));
}

TEST(Transport, BearerOnlyHandleReturnsThe401WithoutSigningIn) {
  FakeHttpServer server([](const auto&) { return Reply{401, "no"}; });
  // The claims put the token inside its life, so the refusal comes from the server and not from a
  // check of the token's times.
  const auto client = client_for(server, jwt(R"({"iat":1,"exp":99999999999})"), false);
  static const Variables kNone;
  auto answer = test::run(send_query(client, "RETURN 1;", kNone));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(server.requests().size(), 1u);
}

// The warning names the token refused (never its text), sets its times
// beside the program's clock, and says in words why it was refused and what
// the program does next: a token inside its life is one whose key the
// database no longer takes (a restart of the front once defined its root
// user again, which ended every token it had signed).
TEST(Transport, ARefusedTokenIsLoggedWithWhyAndWhatComesNextAndNeverItsText) {
  log::InstallOptions options;
  options.filter = "warn";
  options.colour = false;
  (void)log::install(options);  // once per program; a second install changes nothing
  FakeHttpServer server([](const auto&) { return Reply{401, "There was a problem with authentication"}; });
  static const Variables kNone;
  struct Case {
    const char* name;
    std::string token;
    bool credentials;
    std::string fields;  // after the database field; empty: nothing logged
    std::string words;
  };
  // All times are set against a clock of 2000000000: exp 2000001000 leaves 1000 s, exp 2000003305
  // leaves 3305 s, and exp 1999999990 is 10 s past. The credentials flag decides how the sentence
  // ends: the refusal goes back to the caller, or the program signs in again.
  const Case cases[] = {
      {"inside its life, the caller's token", jwt(R"({"iat":1,"nbf":-3,"exp":2000001000,"ID":"root"})"), false,
       " subject=root now=2000000000 iat=1 nbf=-3 exp=2000001000",
       "The database refused the token inside its life (1000 s left): it no longer takes the token's key, as when its "
       "user or access was defined again or removed after it was issued; the refusal goes back to the caller whose "
       "token it is."},
      {"inside its life, the program's own",
       jwt(R"({"iat":1999999705,"exp":2000003305,"NS":"ns1","DB":"db1","AC":"acme","ID":"person:ann"})"), true,
       " subject=person:ann access=acme now=2000000000 iat=1999999705 exp=2000003305",
       "The database refused the token inside its life (3305 s left): it no longer takes the token's key, as when its "
       "user or access was defined again or removed after it was issued; this program signs in again and sends the "
       "request again (twice at most)."},
      {"past its life", jwt(R"({"iat":1999996000,"exp":1999999990})"), true,
       " now=2000000000 iat=1999996000 exp=1999999990",
       "The database refused the token 10 s past its life; this program signs in again and sends the request again "
       "(twice at most)."},
      {"an opaque token", "opaque-token", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = client_for(server, c.token, c.credentials);
    // A fixed clock, because the seconds left or past are part of the text compared.
    client.wall_clock = [] { return std::optional<double>(2000000000.0); };
    ::testing::internal::CaptureStderr();
    auto answer = test::run(post_query_request(client, make_token(c.token), "RETURN 1;", kNone));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(answer->status, 401);
    // Stands before the branch on empty fields so that it covers the opaque token too.
    EXPECT_EQ(err.find(c.token), std::string::npos) << "the token itself is never logged";
    // An opaque token has no times to explain, so this warning must be absent, though the 401
    // still comes back.
    if (c.fields.empty()) {
      EXPECT_EQ(err.find("DATABASE_AUTH_TIME_REFUSAL"), std::string::npos) << err;
      continue;
    }
    // Matches the line from the logger's name to its newline, so the order of the fields counts,
    // and a claim the token lacks must leave no field behind: the third case shows no nbf and no
    // subject.
    EXPECT_NE(err.find("kavro_lib::db: DATABASE_AUTH_TIME_REFUSAL namespace=ns1 database=db1" + c.fields +
                       " message=\"" + c.words + "\"\n"),
              std::string::npos)
        << err;
  }
}

TEST(Transport, RenewalAheadOfExpiry) {
  struct Case {
    std::string name;
    std::int64_t expires_in;
    unsigned signin_status;
    bool want_signin;
    std::string want_token;  // "old", "new" or an error text
  };
  // The renewal begins somewhere between 61 and 59 s before expiry. When the sign-in fails, the
  // token's remaining life decides: with 30 s left the old token is still handed out, while one
  // that ended a second ago leaves nothing to send and the sign-in's error is returned.
  const Case cases[] = {
      {"59 s ahead renews", 59, 200, true, "new"},
      {"61 s ahead does not", 61, 200, false, "old"},
      {"failed renewal keeps a valid token", 30, 500, true, "old"},
      {"failed renewal of an expired token fails", -1, 500, true,
       "database: SurrealDB signin HTTP 500 Internal Server Error: down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fresh = jwt(R"({"fresh":true})");
    FakeHttpServer server([&](const auto& r) {
      if (r.target == "/signin")
        return Reply{c.signin_status, c.signin_status == 200 ? R"({"token":")" + fresh + "\"}" : "down"};
      return Reply{200, kOkSql};
    });
    // The handle's clock stands still, so a case a second from the boundary
    // cannot cross it while the test runs.
    const auto now = now_secs();
    const std::string old =
        jwt(fmt::format(R"({{"exp":{},"tag":"old"}})", static_cast<std::int64_t>(now) + c.expires_in));
    auto client = client_for(server, old);
    client.wall_clock = [now]() -> std::optional<double> { return static_cast<double>(now); };
    // Asks for the token alone and runs no query, so a /signin request can only come from the
    // renewal ahead of time.
    auto token = test::run(bearer_token(client));
    // Counted in the failing cases too: there the sign-in must have been tried once, and not
    // repeated.
    EXPECT_EQ(to_path(server.requests(), "/signin").size(), c.want_signin ? 1u : 0u);
    if (c.want_token == "old" || c.want_token == "new") {
      ASSERT_TRUE(token.has_value()) << token.error().text();
      EXPECT_EQ((*token)->text, c.want_token == "new" ? fresh : old);
    } else {
      ASSERT_FALSE(token.has_value());
      EXPECT_EQ(token.error().text(), c.want_token);
    }
  }
  // A bearer-only handle sends even an expired token unchanged.
  FakeHttpServer server([](const auto&) { return Reply{200, kOkSql}; });
  const auto bearer = client_for(server, token_expiring_in(-100, "expired"), false);
  auto token = test::run(bearer_token(bearer));
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(server.requests().empty());
}

TEST(Signin, AnswersAndFailures) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want;  // the access token or the error display
  };
  // A token may be a plain string or an object with an access part. Any other 200 answer is a JSON
  // error, including a key given twice and text after the closing brace; a refusal keeps its HTTP
  // status and body.
  const Case cases[] = {
      {"string", {200, R"({"code":200,"details":"ok","token":"abc"})"}, "abc"},
      {"with refresh", {200, R"({"token":{"access":"acc","refresh":"ref"}})"}, "acc"},
      {"null", {200, "null"}, "<json>"},
      {"token twice", {200, R"({"token":"a","token":"b"})"}, "<json>"},
      {"trailing", {200, R"({"token":"a"} x)"}, "<json>"},
      {"neither form", {200, R"({"token":5})"}, "<json>"},
      {"refused", {401, "bad credentials"}, "database: SurrealDB record signin HTTP 401 Unauthorized: bad credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([&](const auto&) { return c.reply; });
    const auto client = client_for(server, "t");
    auto r = test::run(record_signin(client, "user_access", "a@b.c", "pw"));
    // The marker stands for an error of the JSON kind, whose wording is not compared.
    if (c.want == "<json>") {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), error::LibError::Kind::kJson) << r.error().text();
    } else if (r.has_value()) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.error().text(), c.want);
    }
    // The namespace and database come from the handle, not from the call's arguments. The whole
    // text is compared, so the order of the keys counts as well.
    EXPECT_EQ(server.requests().at(0).body,
              R"({"AC":"user_access","DB":"db1","NS":"ns1","email":"a@b.c","password":"pw"})");
  }
}

TEST(Signin, RefreshGivesABearerOnlyHandleOfItsOwn) {
  FakeHttpServer server([](const auto&) {
    return Reply{200, R"({"token":{"access":"new-access","refresh":"new-refresh"}})"};
  });
  const auto client = client_for(server, "original");
  auto r = test::run(refresh_signin(client, "session_access", "old-refresh"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The pair holds a new handle and the refresh token that replaces the one just used.
  auto& [fresh, refresh] = *r;
  EXPECT_EQ(refresh, "new-refresh");
  EXPECT_TRUE(fresh.bearer_only());
  EXPECT_EQ((*current_token(fresh))->text, "new-access");
  // The new handle has a token cell of its own, so the handle that was used to refresh keeps its
  // token.
  EXPECT_EQ((*current_token(client))->text, "original");
  EXPECT_EQ(server.requests().at(0).body, R"({"AC":"session_access","DB":"db1","NS":"ns1","refresh":"old-refresh"})");
  auto again = test::run(sign_in_again(fresh));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "database: a bearer-only handle cannot sign in again");

  EXPECT_EQ(adopt_bearer_token(fresh, "").error().text(), "database: an admitted bearer is empty");
  // A refused replacement must leave the token in place as it was.
  EXPECT_EQ((*current_token(fresh))->text, "new-access");
  // A handle with credentials gets its tokens by signing in, so it takes none from outside.
  EXPECT_EQ(adopt_bearer_token(client, "x").error().text(),
            "database: only a bearer-only handle takes an admitted replacement");
  ASSERT_TRUE(adopt_bearer_token(fresh, "adopted").has_value());
  EXPECT_EQ((*current_token(fresh))->text, "adopted");
}

TEST(Connect, VersionFloorAndUnauthorizedProbe) {
  struct Case {
    std::string name;
    std::vector<Reply> versions;  // answers to successive /version probes
    std::string want;             // "ok:<token n>" or the error display
  };
  const std::string floor = "database: LIVE permission floor: SurrealDB must be at/above 3.0.0 (CVE-2025-11060)";
  // A prefix before the number is accepted, as in "surrealdb-3.0.2". A pre-release such as
  // 3.0.0-beta.1 counts as below 3.0.0. An answer that gives no version, such as a 500 or a second
  // 401, is refused with the same text, so an unknown version does not pass.
  const Case cases[] = {
      {"engine version", {{200, "surrealdb-3.0.2"}}, "ok:1"}, {"below the floor", {{200, "2.9.9"}}, floor},
      {"pre-release", {{200, "3.0.0-beta.1"}}, floor},        {"server error", {{500, "x"}}, floor},
      {"401 then ok", {{401, ""}, {200, "3.3.0"}}, "ok:2"},   {"401 twice", {{401, ""}, {401, ""}}, floor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int signins = 0;
    std::size_t probes = 0;
    FakeHttpServer server([&](const auto& r) {
      if (r.target == "/signin") return Reply{200, R"({"token":"t)" + std::to_string(++signins) + "\"}"};
      // The index stops at the last reply, so extra probes get that reply again and at() cannot
      // throw inside the handler.
      return c.versions.at(std::min(probes++, c.versions.size() - 1));
    });
    config::EnvConfig config;
    config.surreal_endpoint = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
    config.surreal_user = "root";
    config.surreal_pass = "pw";
    config.surreal_namespace = "n";
    config.surreal_database = "d";
    auto client = test::run(connect_database(config));
    if (c.want.starts_with("ok:")) {
      ASSERT_TRUE(client.has_value()) << client.error().text();
      // For "ok:2" the part after the marker is "2", so the token must be "t2", the one from the
      // second sign-in after the first was refused.
      EXPECT_EQ((*current_token(*client))->text, "t" + c.want.substr(3));
      EXPECT_EQ(client->endpoint, "http://127.0.0.1:" + std::to_string(server.port()));
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().text(), c.want);
    }
    for (const auto& r : to_path(server.requests(), "/version")) {
      // Eight characters cover "Bearer t", the start of every token this server hands out, so no
      // probe goes out without a signed-in token.
      EXPECT_EQ(r.header("Authorization").substr(0, 8), "Bearer t");
      EXPECT_EQ(r.method, "GET");
    }
  }
}

TEST(RecordSigninIdentity, NeedsATextIdAndRetriesARefusedReadOnce) {
  struct Case {
    std::string name;
    std::vector<Reply> reads;  // answers to successive /sql reads of $auth.id
    std::string want;          // "id:<record id>" or the error display
    int signins;
  };
  const std::string no_id = "database: SurrealDB record signin returned no $auth.id";
  const std::string ann = R"([{"status":"OK","result":{"id":"user:ann"}}])";
  // Only a text id counts: the number 7 is refused and not turned into text. A 401 on the read
  // leads to one more sign-in and one more read; a second 401 is reported as it is.
  const Case cases[] = {
      {"text id", {{200, ann}}, "id:user:ann", 1},
      {"no id", {{200, R"([{"status":"OK","result":{}}])"}}, no_id, 1},
      {"numeric id", {{200, R"([{"status":"OK","result":{"id":7}}])"}}, no_id, 1},
      {"not an object", {{200, R"([{"status":"OK","result":"user:ann"}])"}}, no_id, 1},
      {"401 then ok", {{401, ""}, {200, ann}}, "id:user:ann", 2},
      {"401 twice", {{401, "no"}, {401, "no"}}, "database: SurrealDB HTTP 401 Unauthorized: no", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int signins = 0;
    std::size_t reads = 0;
    FakeHttpServer server([&](const auto& r) {
      if (r.target == "/signin") return Reply{200, R"({"token":"rec)" + std::to_string(++signins) + "\"}"};
      return c.reads.at(std::min(reads++, c.reads.size() - 1));
    });
    const auto client = client_for(server, "root-token");
    auto r = test::run(record_signin_identity(client, "account", "ann@example.com", "pw"));
    if (c.want.starts_with("id:")) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->first, c.want.substr(3));
      // The token returned must come from the last sign-in, "rec2" after a refused read, since the
      // first one is the token that was refused.
      EXPECT_EQ(r->second, "rec" + std::to_string(c.signins));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.want);
    }
    EXPECT_EQ(signins, c.signins);
    for (const auto& read : to_path(server.requests(), "/sql")) {
      // The id is read with the record user's token, as $auth depends on who asks; the handle's
      // own token would not name the user who signed in.
      EXPECT_EQ(read.body, "RETURN { id: $auth.id };");
      EXPECT_TRUE(read.header("Authorization").starts_with("Bearer rec"));
    }
    // The record user's token never replaces the handle's own.
    EXPECT_EQ((*current_token(client))->text, "root-token");
  }
}

}  // namespace
}  // namespace kavro::db
