// The live waker against a scripted websocket server (failure paths the real
// database cannot produce on demand) and against the real database front.

#include <atomic>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../http_server/server_fixture.hpp"
#include "async/task.hpp"
#include "async/timer.hpp"
#include "db/connection.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "http/response.hpp"
#include "http/websocket.hpp"
#include "io_threads.hpp"
#include "live/live_protocol.hpp"
#include "live/live_waker.hpp"
#include "run_awaitable.hpp"
#include "tcp_proxy.hpp"

namespace kavro::live {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::eventually;
using Script = std::function<asio::awaitable<void>(http::WebSocket&)>;

// Reads frames until a request arrives; returns it.
asio::awaitable<nlohmann::json> next_request(http::WebSocket& ws) {
  // Frames that are not requests are passed over. A failed read, such as after the client has
  // gone, ends the wait with a null value, which callers recognise because it is not an object.
  for (;;) {
    auto m = co_await ws.read();
    if (!m) co_return nlohmann::json();
    // Exceptions are switched off, so bad JSON gives a discarded value, which is not an object and
    // is skipped like other frames.
    auto j = nlohmann::json::parse(m->data, nullptr, false);
    if (j.is_object() && j.contains("method")) co_return j;
  }
}

// Copies the request's id into the body, because the client pairs an answer with its call by that
// id. The request must therefore be a real one, not the null value next_request gives at the end
// of the stream.
asio::awaitable<void> answer(http::WebSocket& ws, const nlohmann::json& request, nlohmann::json body) {
  body["id"] = request["id"];
  auto sent = co_await ws.write(body.dump(), true);
  (void)sent;
}

// Answers signin and use, then the query with `query_answer`.
// (Values are built outside co_await operands: g++ 12 cannot build braced
// lists there.)
const char* const kCalls[] = {"signin", "use", "query"};
const nlohmann::json kNullResult = nlohmann::json::parse(R"({"result":null})");

// Plays the server's side of a registration in the fixed order of kCalls. False means that the
// client left or called something else, and a script should then stop. True means only that the
// three answers were sent, whether or not query_answer is a successful one.
asio::awaitable<bool> register_with(http::WebSocket& ws, nlohmann::json query_answer) {
  for (const char* method : kCalls) {
    auto request = co_await next_request(ws);
    if (!request.is_object() || request.value("method", "") != method) co_return false;
    co_await answer(ws, request, std::string(method) == "query" ? query_answer : kNullResult);
  }
  co_return true;
}

// The live id is L-1, so notifications in the scripts must carry L-1 to count for the
// subscription.
const nlohmann::json kArmed = nlohmann::json::parse(R"({"result":[{"status":"OK","result":"L-1","time":"1ms"}]})");

// A websocket server whose side of the talk is a script. Each HTTP request is counted and upgraded
// with the same script, so a reconnecting client meets the same behaviour again. When the script
// returns, the stream ends, which several tests use as the failure itself.
class FakeServer {
 public:
  explicit FakeServer(Script script)
      : fixture_(
            [this](http::Request&) -> asio::awaitable<http::Response> {
              ++connections_;
              co_return http::Response::websocket(script_);
            },
            options()),
        script_(std::move(script)) {}

  config::EnvConfig config() const {
    config::EnvConfig c;
    c.surreal_endpoint = "http://127.0.0.1:" + std::to_string(fixture_.port()) + "/";
    c.surreal_user = "root";
    c.surreal_pass = "secret";
    c.surreal_namespace = "ns";
    c.surreal_database = "db";
    return c;
  }
  // Counts connection attempts, also those whose registration fails later. The counter is atomic
  // so that a test can poll it while the server is handling connections.
  int connections() const { return connections_.load(); }

 private:
  static http::ServerOptions options() {
    http::ServerOptions o;
    o.drain_deadline = 200ms;
    return o;
  }
  http::test::ServerFixture fixture_;
  Script script_;
  std::atomic<int> connections_{0};
};

// The default argument makes a new notifier per call, so tests that ignore wake-ups share no
// state. The label items is the one quoted in registration errors.
LiveSubscription subscription(std::shared_ptr<async::Notifier> notifier = std::make_shared<async::Notifier>()) {
  return LiveSubscription{"LIVE SELECT id FROM item", 100ms, "items", std::move(notifier)};
}

// Runs a single connection attempt to its end, with no reconnecting, and folds the outcome into
// one string for comparison. The false argument means that arming by itself gives no wake-up.
std::string connection_error(FakeServer& server, LiveTimings timings = {}) {
  test::IoThreads io;
  auto r = io.run(live_connection_run(server.config(), "test", subscription(), false, timings));
  return r ? "success" : r.error().text();
}

TEST(LiveConnection, RegistrationFailuresEndTheAttemptWithTheirError) {
  struct Case {
    std::string_view name;
    Script script;
    std::string_view want;
  };
  // Most scripts finish by waiting for one more request that never comes. This holds the stream
  // open until the client hangs up, so the error under test comes from the answer and not from an
  // early end of the stream.
  const Case cases[] = {
      {"signin refused",
       [](http::WebSocket& ws) -> asio::awaitable<void> {
         auto r = co_await next_request(ws);
         const auto refused =
             nlohmann::json::parse(R"({"error":{"code":-32000,"message":"There was a problem with authentication"}})");
         co_await answer(ws, r, refused);
         co_await next_request(ws);
       },
       R"(database: SurrealDB RPC signin failed: {"code":-32000,"message":"There was a problem with authentication"})"},
      {"missing table",
       [](http::WebSocket& ws) -> asio::awaitable<void> {
         const auto err =
             nlohmann::json::parse(R"({"result":[{"status":"ERR","result":"The table 'item' does not exist"}]})");
         co_await register_with(ws, err);
         co_await next_request(ws);
       },
       "database: LIVE query `items` registration failed: database: SurrealDB returned non-OK LIVE registration status "
       "`ERR`: {\"result\":\"The table 'item' does not exist\",\"status\":\"ERR\"}"},
      {"no live id",
       [](http::WebSocket& ws) -> asio::awaitable<void> {
         const auto no_id = nlohmann::json::parse(R"({"result":[{"status":"OK","result":null}]})");
         co_await register_with(ws, no_id);
         co_await next_request(ws);
       },
       "database: LIVE query `items` registration failed: database: SurrealDB LIVE query registration did not return "
       "a live id: [{\"result\":null,\"status\":\"OK\"}]"},
      {"close frame during a call",
       [](http::WebSocket& ws) -> asio::awaitable<void> {
         // The signin is answered, so the close frame arrives while the client waits for the
         // answer to its second call.
         auto r = co_await next_request(ws);
         co_await answer(ws, r, kNullResult);
         co_await next_request(ws);
         co_await ws.close(1011, "going away");
       },
       "database: websocket closed during use: code 1011, reason `going away`"},
      {"stream ends during a call", [](http::WebSocket& ws) -> asio::awaitable<void> { co_await next_request(ws); },
       "database: websocket closed while waiting for signin response"},
      {"answer that is not JSON",
       [](http::WebSocket& ws) -> asio::awaitable<void> {
         co_await next_request(ws);
         auto sent = co_await ws.write("{oops", true);
         (void)sent;
         co_await next_request(ws);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.script);
    const auto got = connection_error(server);
    // An empty want stands for a JSON error of whatever wording, since the parser's message is not
    // fixed here.
    if (c.want.empty()) {
      EXPECT_TRUE(got.starts_with("json: ")) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(LiveConnection, SkipsUnrelatedFramesWhileWaitingForAnAnswer) {
  FakeServer server([](http::WebSocket& ws) -> asio::awaitable<void> {
    for (const char* method : kCalls) {
      auto r = co_await next_request(ws);
      (void)co_await ws.write(R"({"id":"someone-else","result":1})", true);
      (void)co_await ws.write(R"([1,2])", true);
      (void)co_await ws.write(std::string("\xff\xfe", 2), false);
      // The real answer comes after three frames that must be skipped: an answer with another id,
      // a JSON value that is not an object, and a byte frame that is not valid text. A client that
      // took the first frame for its answer would fail each of the three calls.
      co_await answer(ws, r, std::string(method) == "query" ? kArmed : kNullResult);
    }
    // Armed: end the stream.
  });
  // Once armed, an ended stream is a normal finish. The same end during a call is an error, as the
  // table in the previous test shows.
  EXPECT_EQ(connection_error(server), "success");
}

TEST(LiveConnection, ArmedConnectionEndsOnCloseFrameSilenceOrEndOfStream) {
  {
    FakeServer server([](http::WebSocket& ws) -> asio::awaitable<void> {
      if (!co_await register_with(ws, kArmed)) co_return;
      // A close frame is an error even with code 1000 and after arming, unlike a stream that just
      // ends.
      co_await ws.close(1000, "done");
    });
    EXPECT_EQ(connection_error(server), "database: websocket closed: code 1000, reason `done`");
  }
  {
    // Pings are answered by the server's websocket layer; after that, nothing.
    FakeServer server([](http::WebSocket& ws) -> asio::awaitable<void> {
      if (!co_await register_with(ws, kArmed)) co_return;
      co_await ws.read();  // until the client goes away
    });
    LiveTimings timings;
    // Short enough for a test, and the same value appears in the expected message as 1s.
    timings.idle_limit = 1s;
    EXPECT_EQ(connection_error(server, timings), "database: no inbound live waker websocket frames for 1s");
  }
  {
    FakeServer server([](http::WebSocket& ws) -> asio::awaitable<void> {
      if (!co_await register_with(ws, kArmed)) co_return;
      (void)co_await ws.write("not json", true);
    });
    // Text that is not JSON ends an armed connection as well, not just one still waiting for an
    // answer.
    EXPECT_TRUE(connection_error(server).starts_with("json: "));
  }
}

TEST(LiveConnection, NotificationsWithinTheWindowGiveOneWakeUp) {
  auto notifier = std::make_shared<async::Notifier>();
  FakeServer server([](http::WebSocket& ws) -> asio::awaitable<void> {
    // Registration must be complete before notifications are sent, because until then the client
    // has no live id to match them with.
    if (!co_await register_with(ws, kArmed)) co_return;
    (void)co_await ws.write(R"({"result":{"id":"L-other","action":"CREATE"}})", true);
    // Together with the byte frame below this makes four matching notifications. They go out back
    // to back, well inside the 100 ms window, so they must merge into one wake-up. The L-other
    // frame before them must not count at all.
    for (int i = 0; i < 3; ++i) {
      (void)co_await ws.write(R"({"result":{"id":"L-1","action":"CREATE","result":{"n":1}}})", true);
    }
    // Byte frames holding text count as well.
    (void)co_await ws.write(R"({"result":{"id":"L-1","action":"UPDATE"}})", false);
    // Longer than the 100 ms window, so the pending wake-up is given before the close frame ends
    // the connection.
    co_await async::sleep_for(600ms);
    co_await ws.close(1000, "");
  });
  test::IoThreads io;
  std::atomic<int> wakes{0};
  // The coroutine takes its state as parameters and not as captures. The lambda object is gone at
  // the end of this statement, while parameters live on in the coroutine's frame. The counter is
  // passed by reference and stays owned by the test.
  auto consumer = async::spawn(
      io.strand(), [](std::shared_ptr<async::Notifier> n, std::atomic<int>& count) -> asio::awaitable<void> {
        for (;;) {
          co_await n->notified();
          ++count;
        }
      }(notifier, wakes));
  auto r = io.run(live_connection_run(server.config(), "test", subscription(notifier), false, LiveTimings{}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "database: websocket closed: code 1000, reason ``");
  // Exactly one: zero would mean that the window never fired, two that the notifications were not
  // merged. Arming adds nothing because the run was started with false.
  EXPECT_EQ(wakes.load(), 1);
  // The consumer loops without an end, so it has to be stopped from outside.
  consumer.abort();
}

TEST(LiveWaker, MissingTableIsProbedAgainOnItsOwnScheduleAndOtherFailuresBackOff) {
  FakeServer server([](http::WebSocket& ws) -> asio::awaitable<void> {
    // This error comes as a failed query call and not as a status inside a result; it has to be
    // recognised as a missing table all the same.
    const auto missing =
        nlohmann::json::parse(R"({"error":{"code":-32000,"message":"The table 'item' does not exist"}})");
    co_await register_with(ws, missing);
  });
  test::IoThreads io;
  LiveTimings timings;
  // The two waits are set far apart so that the test can tell which one is used: with 50 ms
  // between probes the connections follow quickly, with 60 s they would not.
  timings.missing_reprobe = 50ms;
  timings.backoff.initial = 60s;  // a back-off wait would stall the test
  auto task = live_task_spawn(io.strand(), server.config(), "test", subscription(), false, timings);
  // Three connections are the first attempt and two further probes.
  EXPECT_TRUE(eventually([&] { return server.connections() >= 3; }));
  task.abort();
}

TEST(LiveWaker, ReconnectsAfterTheStreamEndsAndSignalsOnEveryArming) {
  auto notifier = std::make_shared<async::Notifier>();
  // Each connection is armed and then dropped at once, because the script returns. No notification
  // is ever sent, so the wake-ups counted below come from arming alone.
  FakeServer server([](http::WebSocket& ws) -> asio::awaitable<void> { co_await register_with(ws, kArmed); });
  test::IoThreads io;
  std::atomic<int> wakes{0};
  auto consumer = async::spawn(
      io.strand(), [](std::shared_ptr<async::Notifier> n, std::atomic<int>& count) -> asio::awaitable<void> {
        for (;;) {
          co_await n->notified();
          ++count;
        }
      }(notifier, wakes));
  LiveTimings timings;
  // Small waits keep the repeated reconnecting short.
  timings.backoff.initial = 20ms;
  timings.backoff.maximum = 40ms;
  auto task = live_task_spawn(io.strand(), server.config(), "test", subscription(notifier), true, timings);
  // Three wake-ups need at least three armings, hence two reconnections after an ended stream.
  EXPECT_TRUE(eventually([&] { return wakes.load() >= 3; }));
  task.abort();
  consumer.abort();
}

// ---- against the real database front ----

config::EnvConfig front_config(const test::TestDatabase& where, int port) {
  const auto& front = test::db_front();
  config::EnvConfig c;
  c.surreal_endpoint = "http://127.0.0.1:" + std::to_string(port);
  c.surreal_user = front.user;
  c.surreal_pass = front.pass;
  c.surreal_namespace = where.ns;
  c.surreal_database = where.db;
  return c;
}

TEST(LiveWakerFront, InsertsWakeOnceAndADroppedConnectionIsReestablished) {
  const auto where = test::fresh_database();
  // The table must exist before the waker registers, or the attempt would take the missing-table
  // path.
  test::expect_ok(test::root_sql(where, "DEFINE TABLE item SCHEMALESS;"));
  // The waker connects through the proxy so that its connection can be cut, while the test's own
  // statements go to the database directly and are not affected.
  test::TcpProxy proxy(test::db_front().port);
  test::IoThreads io;
  auto notifier = std::make_shared<async::Notifier>();
  std::atomic<int> wakes{0};
  auto consumer = async::spawn(
      io.strand(), [](std::shared_ptr<async::Notifier> n, std::atomic<int>& count) -> asio::awaitable<void> {
        for (;;) {
          co_await n->notified();
          ++count;
        }
      }(notifier, wakes));
  LiveTimings timings;
  timings.backoff.initial = 50ms;
  // A wide window, so a loaded machine still delivers the three
  // notifications inside it.
  LiveSubscription sub{"LIVE SELECT id FROM item", 1500ms, "items", notifier};
  // With true the waker signals when it is armed. The test needs that signal: a row created before
  // the live query is registered would give no notification, and the counts below would be off by
  // one.
  auto task = live_task_spawn(io.strand(), front_config(where, proxy.port()), "test", std::move(sub), true, timings);

  // Armed (nudge on arm), then three inserts in one go: one more wake-up.
  ASSERT_TRUE(eventually([&] { return wakes.load() == 1; }));
  // Three rows in one request, so their notifications arrive close together and fall into one
  // window of 1500 ms.
  test::expect_ok(test::root_sql(where, "CREATE item:1; CREATE item:2; CREATE item:3;"));
  ASSERT_TRUE(eventually([&] { return wakes.load() == 2; }));
  // The next change comes after the three on the same connection, so any
  // wake-up of theirs shows before its own.
  test::expect_ok(test::root_sql(where, "CREATE item:4;"));
  // Waits for at least 3 and then checks for exactly 3: one for arming, one for the three inserts,
  // one for item:4. Waiting for exactly 3 could miss a surplus wake-up and run into the time limit
  // instead of the message below.
  ASSERT_TRUE(eventually([&] { return wakes.load() >= 3; }));
  EXPECT_EQ(wakes.load(), 3) << "three notifications in one window must give one wake-up";

  // Cut the connection: the waker reconnects, re-arms (one wake-up) and
  // wakes again on the next change.
  proxy.cut();
  // The wake-up alone could be a late one from the old connection. The second accepted connection
  // shows that the waker really came back through the proxy.
  ASSERT_TRUE(eventually([&] { return wakes.load() >= 4 && proxy.accepted() >= 2; }));
  // Lets stray wake-ups from the reconnection arrive before the count is taken as the base for the
  // last check.
  std::this_thread::sleep_for(200ms);
  const int armed = wakes.load();
  test::expect_ok(test::root_sql(where, "UPDATE item:1 SET n = 1;"));
  // Compared with the base and not with a fixed number, since the reconnection may have given more
  // than one wake-up.
  EXPECT_TRUE(eventually([&] { return wakes.load() > armed; }));
  task.abort();
  consumer.abort();
}

// A program's own bound write that opens a transaction wakes another
// connection's live query: the engine sends nothing for a write that follows
// a statement without a notification of its own (the binding statements) in
// one request, unless a transaction holds them both.
TEST(LiveWakerFront, ABoundWriteInATransactionWakesTheLiveQuery) {
  const auto where = test::fresh_database();
  // The row is created up front because UPDATE changes existing rows only. Without item:1 the
  // bound write would succeed, change nothing and notify nobody.
  test::expect_ok(test::root_sql(where, "DEFINE TABLE item SCHEMALESS; CREATE item:1 SET n = 0;"));
  // The write goes through the program's own client, on a connection apart from the waker's.
  auto client = test::connect_test_client(where);
  test::IoThreads io;
  auto notifier = std::make_shared<async::Notifier>();
  std::atomic<int> wakes{0};
  auto consumer = async::spawn(
      io.strand(), [](std::shared_ptr<async::Notifier> n, std::atomic<int>& count) -> asio::awaitable<void> {
        for (;;) {
          co_await n->notified();
          ++count;
        }
      }(notifier, wakes));
  LiveTimings timings;
  timings.backoff.initial = 50ms;
  LiveSubscription sub{"LIVE SELECT id FROM item", 100ms, "items", notifier};
  auto task =
      live_task_spawn(io.strand(), front_config(where, test::db_front().port), "test", std::move(sub), true, timings);
  // The first wake-up comes from arming; writing before it could go unnoticed by the live query.
  ASSERT_TRUE(eventually([&] { return wakes.load() == 1; }));

  // The bound id 1 makes the record item:1. BEGIN and COMMIT are part of the query text, so the
  // write sits inside a transaction whatever statements the bindings add in front.
  auto written = test::run(db::query_statements(
      db::QueryBindings(client,
                        "\nBEGIN TRANSACTION;\nUPDATE type::record('item', $id) SET n = $n;\nCOMMIT TRANSACTION;\n")
          .bind("id", 1)
          .bind("n", 2)));
  // Checked first, so that a failed write is not mistaken for a lost notification.
  ASSERT_TRUE(written.has_value()) << written.error().text();
  // Two in total: one from arming and one from the single bound write.
  EXPECT_TRUE(eventually([&] { return wakes.load() == 2; })) << "the bound write was not notified";
  task.abort();
  consumer.abort();
}

}  // namespace
}  // namespace kavro::live
