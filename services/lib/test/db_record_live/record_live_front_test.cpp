// The record live channel end to end: a web app client talks through
// run_bound_live (served by the HTTP server's websocket upgrade) to the real
// database front.

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../http_server/server_fixture.hpp"
#include "../live/io_threads.hpp"
#include "async/notifier.hpp"
#include "async/timer.hpp"
#include "cbor_text.hpp"
#include "codec/cbor.hpp"
#include "codec/cbor_value.hpp"
#include "db/answer_watch.hpp"
#include "db/browser_frames.hpp"
#include "db/record_live.hpp"
#include "db/transport.hpp"
#include "db_front.hpp"
#include "http/http_client.hpp"
#include "http/response.hpp"
#include "http/websocket.hpp"
#include "json/writer.hpp"
#include "ws/ws_client.hpp"
#include "ws_frames.hpp"

namespace kavro::db {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using codec::CborValue;
using Result = std::expected<LiveEnd, error::LibError>;

// Serves run_bound_live for `client` on every websocket and keeps each
// channel's result.
class ChannelServer {
 public:
  explicit ChannelServer(DbClient client, LiveStanding standing = {})
      : client_(std::move(client)),
        standing_(std::move(standing)),
        fixture_([this](http::Request&) -> asio::awaitable<http::Response> {
          co_return http::Response::websocket([this](http::WebSocket& ws) -> asio::awaitable<void> {
            WebSocketFrameSource source(ws);
            WebSocketFrameSink sink(ws);
            auto r = co_await run_bound_live(client_, source, sink, standing_);
            result_.set_value(std::move(r));
          });
        }) {}

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(fixture_.port()) + "/"; }
  // The channel's result, or nothing when it has not ended within 20 s.
  std::optional<Result> result() {
    auto f = result_.get_future();
    if (f.wait_for(60s) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

 private:
  DbClient client_;
  LiveStanding standing_;
  std::promise<Result> result_;
  http::test::ServerFixture fixture_;
};

struct Fixture {
  test::TestDatabase where = test::fresh_database();
  std::string token;
  DbClient client;

  explicit Fixture(std::string_view extra_schema = "", std::string_view token_life = "1h") {
    test::expect_ok(test::root_sql(where, std::string(R"(
      DEFINE TABLE person SCHEMAFULL PERMISSIONS FOR select WHERE id = $auth.id;
      DEFINE FIELD name ON person TYPE string;
      DEFINE ACCESS account ON DATABASE TYPE RECORD
        SIGNIN (SELECT * FROM person WHERE name = $name)
        DURATION FOR TOKEN )") + std::string(token_life) +
                                              R"(, FOR SESSION 1h;
      DEFINE TABLE note SCHEMALESS PERMISSIONS FULL;
      CREATE person:alice SET name = 'alice';
    )" + std::string(extra_schema)));
    token = test::record_signin(where, "account", {{"name", "alice"}}).value();
    auto made = make_client(test::db_front().endpoint, where.ns, where.db, "acme", "/tmp", std::nullopt,
                            http::shared_http_client(), token);
    if (!made) throw std::runtime_error(made.error().text());
    client = std::move(*made);
  }
};

using test::cbor_text;

CborValue call(std::string id, std::string method, std::vector<CborValue> params) {
  return CborValue::map({{cbor_text("id"), cbor_text(std::move(id))},
                         {cbor_text("method"), cbor_text(std::move(method))},
                         {cbor_text("params"), CborValue::array(std::move(params))}});
}

asio::awaitable<void> send(ws::WsClient& ws, const CborValue& value) {
  auto sent = co_await ws.write(codec::cbor_encode_value(value), false);
  if (!sent) throw std::runtime_error("send failed: " + sent.error());
}

asio::awaitable<ws::WsClient> connect_app(std::string url) {
  ws::WsClientOptions options;
  options.subprotocol = "cbor";
  auto ws = co_await ws::WsClient::connect(url, options);
  if (!ws) throw std::runtime_error("web app connect failed: " + ws.error());
  co_return std::move(*ws);
}

const nlohmann::json kRefusal = nlohmann::json::parse(
    R"({"code":-32600,"message":"This operation is not available on a bound web app connection"})");

TEST(RecordLiveFront, QueriesAndLiveNotificationsFlowAndScopeChangesAreRefused) {
  Fixture f;
  ChannelServer server(f.client);
  test::IoThreads io;
  io.run([&]() -> asio::awaitable<void> {
    auto app = co_await connect_app(server.url());

    const auto request1 = call("1", "query", {cbor_text("LIVE SELECT * FROM note")});
    co_await send(app, request1);
    auto live = co_await test::next_cbor_frame(app);
    EXPECT_EQ(live.value("id", ""), "1") << live.dump();
    EXPECT_EQ(live["result"][0]["status"], "OK") << live.dump();

    const auto request2 = call("2", "query", {cbor_text("CREATE note:a SET text = 'hi'")});
    co_await send(app, request2);
    bool answered = false, notified = false;
    for (int i = 0; i < 2; ++i) {
      auto frame = co_await test::next_cbor_frame(app);
      if (frame.contains("id") && frame["id"] == "2") {
        answered = true;
        EXPECT_EQ(frame["result"][0]["status"], "OK") << frame.dump();
      } else if (frame.contains("result") && frame["result"].is_object()) {
        notified = true;
        EXPECT_EQ(frame["result"]["action"], "CREATE") << frame.dump();
        EXPECT_EQ(frame["result"]["result"]["text"], "hi") << frame.dump();
      } else {
        ADD_FAILURE() << "unexpected frame " << frame.dump();
      }
    }
    EXPECT_TRUE(answered);
    EXPECT_TRUE(notified);

    // Sign-ins, a use of another database and scope-changing SQL are refused;
    // the channel stays open.
    auto signin = call("3", "signin",
                       {CborValue::map({{cbor_text("user"), cbor_text("root")}, {cbor_text("pass"), cbor_text("x")}})});
    auto other_use = call("4", "use", {cbor_text(f.where.ns), cbor_text("elsewhere")});
    auto use_sql = call("5", "query", {cbor_text("USE DB elsewhere; SELECT * FROM note;")});
    const CborValue* const refusals[] = {&signin, &other_use, &use_sql};
    for (const auto* refused : refusals) {
      co_await send(app, *refused);
      auto reply = co_await test::next_cbor_frame(app);
      EXPECT_EQ(reply["error"], kRefusal) << reply.dump();
    }
    const auto request3 = call("6", "query", {cbor_text("SELECT count() AS n FROM note GROUP ALL")});
    co_await send(app, request3);
    auto count = co_await test::next_cbor_frame(app);
    EXPECT_EQ(count.value("id", ""), "6") << count.dump();
    EXPECT_EQ(count["result"][0]["result"][0]["n"], 1) << count.dump();
  }());
  // The web app went away (its socket was dropped): an orderly end.
  auto result = server.result();
  ASSERT_TRUE(result.has_value()) << "the channel did not end";
  ASSERT_TRUE(result->has_value()) << result->error().text();
  EXPECT_EQ(**result, LiveEnd::kClosed);
}

// What the database refuses is an answer: a failed statement, a KILL
// statement and a kill of no live query of this session each come back as
// the database's error, and the channel goes on with its live query.
TEST(RecordLiveFront, ARefusedStatementOrKillIsAnAnswerAndTheChannelStays) {
  Fixture f;
  ChannelServer server(f.client);
  test::IoThreads io;
  io.run([&]() -> asio::awaitable<void> {
    auto app = co_await connect_app(server.url());
    const auto follow = call("live", "query", {cbor_text("LIVE SELECT * FROM note")});
    co_await send(app, follow);
    auto live = co_await test::next_cbor_frame(app);
    EXPECT_EQ(live["result"][0]["status"], "OK") << live.dump();
    const auto& first = live["result"][0]["result"];
    const std::string live_id = first.is_string() ? first.get<std::string>() : "";

    const auto throw_request = call("throw", "query", {cbor_text("THROW 'nope'")});
    co_await send(app, throw_request);
    auto thrown = co_await test::next_cbor_frame(app);
    EXPECT_EQ(thrown["id"], "throw") << thrown.dump();
    EXPECT_EQ(thrown["result"][0]["status"], "ERR") << thrown.dump();

    const auto kill_statement = call("kill-statement", "query", {cbor_text("KILL u'" + live_id + "'")});
    co_await send(app, kill_statement);
    auto killed = co_await test::next_cbor_frame(app);
    EXPECT_EQ(killed["id"], "kill-statement") << killed.dump();
    EXPECT_NE(killed["error"].value("message", "").find("record users end live queries with the kill method"),
              std::string::npos)
        << killed.dump();

    const auto kill_none = call("kill-none", "kill", {cbor_text("00000000-0000-4000-8000-000000000000")});
    co_await send(app, kill_none);
    auto none = co_await test::next_cbor_frame(app);
    EXPECT_EQ(none["id"], "kill-none") << none.dump();
    EXPECT_TRUE(none.contains("error")) << none.dump();

    // The live query still runs on the channel.
    const auto create = call("create", "query", {cbor_text("CREATE note:after SET text = 'still here'")});
    co_await send(app, create);
    bool answered = false, notified = false;
    for (int i = 0; i < 2; ++i) {
      auto frame = co_await test::next_cbor_frame(app);
      if (frame.contains("id") && frame["id"] == "create") {
        answered = true;
        EXPECT_EQ(frame["result"][0]["status"], "OK") << frame.dump();
      } else if (frame.contains("result") && frame["result"].is_object()) {
        notified = true;
        EXPECT_EQ(frame["result"]["result"]["text"], "still here") << frame.dump();
      } else {
        ADD_FAILURE() << "unexpected frame " << frame.dump();
      }
    }
    EXPECT_TRUE(answered);
    EXPECT_TRUE(notified);
  }());
  // Everything forwarded was answered: an orderly end.
  auto result = server.result();
  ASSERT_TRUE(result.has_value()) << "the channel did not end";
  ASSERT_TRUE(result->has_value()) << result->error().text();
  EXPECT_EQ(**result, LiveEnd::kClosed);
}

// A credential that no longer stands ends the channel before its next
// statement: at once on a nudge, else at the next periodic check. Until
// then the channel runs, and a check that stands changes nothing.
TEST(RecordLiveFront, AChannelEndsWhenItsCredentialNoLongerStands) {
  struct Case {
    const char* name;
    std::chrono::milliseconds every;
    bool nudged;
  };
  for (const auto& c : {Case{"nudged", std::chrono::hours(1), true}, Case{"periodic", 200ms, false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto stands = std::make_shared<std::atomic<bool>>(true);
    auto checks = std::make_shared<std::atomic<int>>(0);
    LiveStanding standing;
    standing.every = c.every;
    standing.nudge = std::make_shared<async::Notifier>();
    standing.stands = [stands, checks]() -> asio::awaitable<LiveStandingCheck> {
      ++*checks;
      co_return stands->load() ? LiveStandingCheck::kStands : LiveStandingCheck::kEnded;
    };
    const auto nudge = standing.nudge;
    ChannelServer server(f.client, standing);
    test::IoThreads io;
    const auto written = io.run([&]() -> asio::awaitable<std::string> {
      auto app = co_await connect_app(server.url());
      const auto follow = call("live", "query", {cbor_text("LIVE SELECT * FROM note")});
      co_await send(app, follow);
      auto live = co_await test::next_cbor_frame(app);
      EXPECT_EQ(live["result"][0]["status"], "OK") << live.dump();
      // A nudge whose check stands leaves the channel working.
      nudge->notify_waiters();
      const auto before = call("before", "query", {cbor_text("CREATE note:before SET text = 'while it stood'")});
      co_await send(app, before);
      std::string seen;
      for (int frames = 0; frames < 2; ++frames) seen += (co_await test::next_cbor_frame(app)).dump();
      stands->store(false);
      if (c.nudged) {
        nudge->notify_waiters();
        const auto late = call("late", "query", {cbor_text("CREATE note:after_the_end SET text = 'too late'")});
        co_await send(app, late);
      }
      // The channel ends: the web app's socket closes without answering.
      for (;;) {
        auto frame = co_await test::next_cbor_frame(app);
        if (frame.is_null()) break;
        seen += frame.dump();
      }
      co_return seen;
    }());
    EXPECT_NE(written.find("while it stood"), std::string::npos) << written;
    auto result = server.result();
    ASSERT_TRUE(result.has_value()) << "the channel did not end";
    ASSERT_TRUE(result->has_value()) << result->error().text();
    EXPECT_EQ(**result, LiveEnd::kCredentialEnded);
    EXPECT_GE(checks->load(), 2);
    EXPECT_EQ(test::root_sql(f.where, "SELECT VALUE text FROM note ORDER BY text;").back()["result"],
              nlohmann::json::array({"while it stood"}));
  }
}

// A long call leaves the channel working beside it: a ping sent after it
// and a live notification of a write made meanwhile reach the web app
// before its answer. (The version the channel asks before a notification
// is asked outside the bound session, where it would wait behind the call
// past its own 30 s.)
TEST(RecordLiveFront, APingAndANotificationComeBesideALongCall) {
  Fixture f;
  ChannelServer server(f.client);
  test::IoThreads io;
  const auto order = io.run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto app = co_await connect_app(server.url());
    const auto follow = call("live", "query", {cbor_text("LIVE SELECT * FROM note")});
    co_await send(app, follow);
    auto live = co_await test::next_cbor_frame(app);
    EXPECT_EQ(live["result"][0]["status"], "OK") << live.dump();
    const auto long_call = call("long", "query", {cbor_text("RETURN sleep(32s); RETURN 'slept';")});
    co_await send(app, long_call);
    const auto ping = call("ping", "ping", {});
    co_await send(app, ping);
    std::vector<std::string> seen;
    std::string why;
    for (;;) {
      auto frame = co_await test::next_cbor_frame(app, &why);
      if (frame.is_null()) {
        seen.push_back("no frame: " + why);
        break;
      }
      if (frame.contains("id")) {
        seen.push_back(frame["id"].get<std::string>());
        if (frame["id"] == "long") {
          EXPECT_EQ(frame["result"][1]["result"], "slept") << frame.dump();
          break;
        }
        // The call runs: a write of another session is heard meanwhile.
        if (frame["id"] == "ping") test::expect_ok(test::root_sql(f.where, "CREATE note:beside SET text = 'heard'"));
      } else {
        seen.push_back(frame["result"].value("action", "?"));
      }
    }
    co_return seen;
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"ping", "CREATE", "long"}));
  auto result = server.result();
  ASSERT_TRUE(result.has_value()) << "the channel did not end";
  ASSERT_TRUE(result->has_value()) << result->error().text();
  EXPECT_EQ(**result, LiveEnd::kClosed);
}

// The web app's next message, or how its socket ended; a hang guard ends
// a wait for neither.
asio::awaitable<std::expected<nlohmann::json, ws::WsEnd>> next_or_end(ws::WsClient& app) {
  if (!co_await async::within(app.wait_ready(), std::chrono::seconds(120))) {
    throw std::runtime_error("the channel neither answered nor ended");
  }
  auto message = app.try_read();
  if (!message) throw std::runtime_error("the channel was ready with nothing to read");
  if (!*message) co_return std::unexpected(std::move(message->error()));
  auto value = codec::cbor_decode_json((*message)->data);
  if (!value) throw std::runtime_error("a websocket frame that is not CBOR: " + value.error());
  co_return nlohmann::json::parse(json::write_sorted(*value));
}

// What the web app hears until its socket ends: each frame as `told` says
// it, then the close's text, or why nothing more came. `told` is kept by
// value: the coroutine outlives the call's temporaries.
asio::awaitable<std::vector<std::string>> heard_until_the_end(ws::WsClient& app,
                                                              std::function<std::string(const nlohmann::json&)> told) {
  std::vector<std::string> out;
  for (;;) {
    std::expected<nlohmann::json, ws::WsEnd> frame;
    try {
      frame = co_await next_or_end(app);
    } catch (const std::runtime_error& e) {
      out.emplace_back(e.what());
      co_return out;
    }
    if (!frame) {
      out.push_back(frame.error().close ? ws::close_text(frame.error().close) : "no close: " + frame.error().error);
      co_return out;
    }
    out.push_back(told(*frame));
  }
}

// A credential that ends while a call runs ends the channel once the call
// is answered: what the web app sends meanwhile never reaches the
// database, but a ping is still answered, so a client waiting for the call
// keeps its link; then the close comes.
TEST(RecordLiveFront, ACredentialThatEndsUnderALongCallLetsOnlyPingsThroughUntilItIsAnswered) {
  Fixture f;
  auto stands = std::make_shared<std::atomic<bool>>(true);
  LiveStanding standing;
  standing.every = std::chrono::hours(1);
  standing.nudge = std::make_shared<async::Notifier>();
  standing.stands = [stands]() -> asio::awaitable<LiveStandingCheck> {
    co_return stands->load() ? LiveStandingCheck::kStands : LiveStandingCheck::kEnded;
  };
  standing.close_reason = "ended";
  const auto nudge = standing.nudge;
  ChannelServer server(f.client, standing);
  test::IoThreads io;
  const auto seen = io.run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto app = co_await connect_app(server.url());
    const auto long_call = call("long", "query", {cbor_text("RETURN sleep(3s); RETURN 'slept';")});
    co_await send(app, long_call);
    const auto first_ping = call("ping-before", "ping", {});
    co_await send(app, first_ping);
    std::vector<std::string> out;
    auto before = co_await test::next_cbor_frame(app);
    out.push_back(before.value("id", before.dump()));
    stands->store(false);
    nudge->notify_waiters();
    const auto late = call("late", "query", {cbor_text("CREATE note:late SET text = 'too late'")});
    co_await send(app, late);
    const auto second_ping = call("ping-after", "ping", {});
    co_await send(app, second_ping);
    auto hearing =
        heard_until_the_end(app, [](const nlohmann::json& frame) { return frame.value("id", frame.dump()); });
    for (auto& heard : co_await std::move(hearing)) out.push_back(std::move(heard));
    co_return out;
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"ping-before", "ping-after", "long", "code 1008, reason `ended`"}));
  EXPECT_EQ(test::root_sql(f.where, "SELECT * FROM note;").back()["result"], nlohmann::json::array());
  auto result = server.result();
  ASSERT_TRUE(result.has_value()) << "the channel did not end";
  ASSERT_TRUE(result->has_value()) << result->error().text();
  EXPECT_EQ(**result, LiveEnd::kCredentialEnded);
}

// A credential the database itself no longer takes (the access's own check
// refuses the account now, as the kernel's refuses a disabled one) ends the
// channel, though a check of its standing would say it stands: the live
// query the database ended for it and the request that met the refusal are
// told in the standing's words, never the database's, and the close comes.
TEST(RecordLiveFront, ACredentialTheDatabaseRefusesIsToldInTheStandingsWordsAndEndsTheChannel) {
  Fixture f(R"(
      DEFINE FIELD enabled ON person TYPE bool DEFAULT true;
      UPDATE person:alice SET enabled = true;
      DEFINE ACCESS OVERWRITE account ON DATABASE TYPE RECORD
        SIGNIN (SELECT * FROM person WHERE name = $name)
        AUTHENTICATE { IF $auth.enabled != true { THROW 'This user is not enabled' }; RETURN $auth; }
        DURATION FOR TOKEN 1h, FOR SESSION 1h;)");
  LiveStanding standing;
  standing.every = std::chrono::hours(1);
  standing.stands = []() -> asio::awaitable<LiveStandingCheck> { co_return LiveStandingCheck::kStands; };
  standing.close_reason = "ended";
  standing.refused_words = "kvrefused: your sign-in ended";
  ChannelServer server(f.client, standing);
  test::IoThreads io;
  const auto seen = io.run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto app = co_await connect_app(server.url());
    const auto follow = call("live", "query", {cbor_text("LIVE SELECT * FROM note")});
    co_await send(app, follow);
    auto live = co_await test::next_cbor_frame(app);
    EXPECT_EQ(live["result"][0]["status"], "OK") << live.dump();
    test::expect_ok(test::root_sql(f.where, "UPDATE person:alice SET enabled = false;"));
    const auto late = call("late", "query", {cbor_text("CREATE note:late SET text = 'too late'")});
    co_await send(app, late);
    // An answer by its id, a notification by its action; each with its error.
    auto hearing = heard_until_the_end(app, [](const nlohmann::json& frame) {
      const bool answer = frame.contains("id");
      const auto& error = answer ? frame["error"] : frame["result"]["result"];
      return (answer ? frame.value("id", "") : frame["result"].value("action", "")) + ": " +
             (error.is_object() ? error.value("message", frame.dump()) : frame.dump());
    });
    co_return co_await std::move(hearing);
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"KILLED: kvrefused: your sign-in ended",
                                            "late: kvrefused: your sign-in ended", "code 1008, reason `ended`"}));
  EXPECT_EQ(test::root_sql(f.where, "SELECT * FROM note;").back()["result"], nlohmann::json::array());
  auto result = server.result();
  ASSERT_TRUE(result.has_value()) << "the channel did not end";
  ASSERT_TRUE(result->has_value()) << result->error().text();
  EXPECT_EQ(**result, LiveEnd::kCredentialEnded);
}

// A channel whose token is due ends between two requests, closing the web
// app's socket with its renewal message, before the token expires under a
// request: every request it forwarded was answered without a failure, and
// the one it did not answer never reached the database.
TEST(RecordLiveFront, AChannelWhoseTokenIsDueEndsBetweenRequestsSayingSo) {
  Fixture f("", "6s");
  LiveStanding standing;
  standing.renew_ahead = std::chrono::seconds(30);
  standing.renewed = {4000, "due"};
  ChannelServer server(f.client, standing);
  test::IoThreads io;
  struct Seen {
    std::vector<std::string> answered;
    std::vector<std::string> failed;
    std::optional<ws::CloseInfo> close;
    bool ended = false;
  };
  const auto seen = io.run([&]() -> asio::awaitable<Seen> {
    Seen out;
    auto app = co_await connect_app(server.url());
    // Busy to the end: each request follows the last one's answer.
    for (int n = 0; n < 100000; ++n) {
      const std::string id = "n" + std::to_string(n);
      const auto create = call(id, "query", {cbor_text("CREATE note:" + id + " SET n = " + std::to_string(n))});
      // A write into a socket the channel has closed already fails; its
      // close message is read all the same.
      (void)co_await app.write(codec::cbor_encode_value(create), false);
      auto reply = co_await next_or_end(app);
      if (!reply) {
        out.ended = true;
        out.close = reply.error().close;
        break;
      }
      if (reply->value("id", "") != id || reply->contains("error") || (*reply)["result"][0]["status"] != "OK") {
        out.failed.push_back(reply->dump());
        break;
      }
      out.answered.push_back(id);
      co_await async::sleep_for(20ms);
    }
    co_return out;
  }());
  ASSERT_TRUE(seen.ended) << "the channel outlived its token";
  EXPECT_EQ(seen.failed, std::vector<std::string>{});
  ASSERT_TRUE(seen.close.has_value());
  EXPECT_EQ(seen.close->code, 4000);
  EXPECT_EQ(seen.close->reason, "due");
  auto result = server.result();
  ASSERT_TRUE(result.has_value()) << "the channel did not end";
  ASSERT_TRUE(result->has_value()) << result->error().text();
  EXPECT_EQ(**result, LiveEnd::kTokenDue);
  std::vector<std::string> stored;
  const auto rows = test::root_sql(f.where, "SELECT n, record::id(id) AS id FROM note ORDER BY n;").back();
  for (const auto& row : rows["result"]) stored.push_back(row["id"].get<std::string>());
  EXPECT_EQ(stored, seen.answered) << rows.dump();
  EXPECT_FALSE(seen.answered.empty());
}

// A database that stops answering ends the channel within seconds, not at
// a request's deadline (an hour): the web app's socket is closed with the
// channel's message for it. So does one that hangs while the channel checks
// its credential every moment, as the service's channel does: each check
// asks the database through a client that gives up on it and cannot tell,
// so it answers that the credential stands; the channel ends all the same,
// with nothing sent (a tab left open) and with a ping waiting (the SDK's
// keep-alive, which the SDK itself gives up on after its own wait).
TEST(RecordLiveFront, AChannelWhoseDatabaseStopsAnsweringEndsSayingSo) {
  struct Case {
    const char* name;
    bool checked;
    const char* method;  // what waits while the database hangs; none when null
  };
  for (const auto& c : {Case{"a query waiting", false, "query"}, Case{"checked, nothing sent", true, nullptr},
                        Case{"checked, a ping waiting", true, "ping"}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto checks = std::make_shared<std::atomic<int>>(0);
    LiveStanding standing;
    standing.unanswered = {1013, "not answering"};
    if (c.checked) {
      standing.every = 200ms;
      standing.nudge = std::make_shared<async::Notifier>();
      standing.stands = [checks, client = f.client]() -> asio::awaitable<LiveStandingCheck> {
        ++*checks;
        auto asking = send_query(client, "RETURN 1", {});
        (void)co_await std::move(asking);
        co_return LiveStandingCheck::kStands;
      };
    }
    ChannelServer server(f.client, standing);
    test::IoThreads io;
    const auto end = io.run([&]() -> asio::awaitable<std::optional<ws::WsEnd>> {
      auto app = co_await connect_app(server.url());
      const auto first = call("first", "query", {cbor_text("RETURN 1")});
      co_await send(app, first);
      auto answered = co_await next_or_end(app);
      EXPECT_TRUE(answered.has_value());
      test::freeze_db_front();
      if (c.method != nullptr) {
        std::vector<CborValue> params;
        if (std::string_view(c.method) == "query") params.push_back(cbor_text("RETURN 2"));
        const auto waiting = call("waiting", c.method, std::move(params));
        co_await send(app, waiting);
      }
      std::optional<ws::WsEnd> ended;
      try {
        auto reply = co_await next_or_end(app);
        if (reply) {
          ADD_FAILURE() << "answered while the database was stopped: " << reply->dump();
        } else {
          ended = reply.error();
        }
      } catch (const std::runtime_error& e) {
        ADD_FAILURE() << e.what();
      }
      test::thaw_db_front();
      co_return ended;
    }());
    ASSERT_TRUE(end.has_value());
    ASSERT_TRUE(end->close.has_value()) << "the socket ended without a close message";
    EXPECT_EQ(end->close->code, 1013);
    EXPECT_EQ(end->close->reason, "not answering");
    auto result = server.result();
    ASSERT_TRUE(result.has_value()) << "the channel did not end";
    ASSERT_FALSE(result->has_value());
    EXPECT_TRUE(is_database_unanswered(result->error())) << result->error().text();
    if (c.checked) {
      EXPECT_GE(checks->load(), 1);
    }
  }
}

TEST(RecordLiveFront, SettingsLowerTheFrameLimit) {
  // 1000 is below the floor, so the limit is 100 KiB.
  Fixture f("DEFINE FUNCTION fn::ui_settings_get() { RETURN { live_frame_max_bytes: 1000 }; } PERMISSIONS FULL;");
  ChannelServer server(f.client);
  test::IoThreads io;
  io.run([&]() -> asio::awaitable<void> {
    auto app = co_await connect_app(server.url());
    // A query frame of exactly the limit passes.
    const std::string head = codec::cbor_encode_value(call("1", "query", {cbor_text("")}));
    std::string padded = "RETURN 1; --";
    const auto fixed =
        codec::cbor_encode_value(call("1", "query", {cbor_text(std::string(102400, 'x'))})).size() - 102400;
    padded.resize(102400 - fixed, '-');
    auto exact = codec::cbor_encode_value(call("1", "query", {cbor_text(padded)}));
    EXPECT_EQ(exact.size(), 102400u);
    (void)co_await app.write(exact, false);
    auto reply = co_await test::next_cbor_frame(app);
    EXPECT_EQ(reply.value("id", ""), "1") << reply.dump();
    padded.push_back('-');
    const auto over = codec::cbor_encode_value(call("2", "query", {cbor_text(padded)}));
    (void)co_await app.write(over, false);
    (void)head;
  }());
  auto result = server.result();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message(), kFrameTooLargeText);
}

// In-memory halves for channels that must end before any traffic.
class NoFrames final : public BrowserFrameSource {
 public:
  asio::awaitable<std::optional<std::string>> next() override { co_return std::nullopt; }
};
class NoSink final : public BrowserFrameSink {
 public:
  asio::awaitable<bool> send(std::string) override { co_return false; }
};

TEST(RecordLiveFront, AClientWithStoredCredentialsIsRefusedAtOnce) {
  Fixture f;
  DbClient rooted = f.client;
  rooted.credentials = DbCredentials{"root", "secret"};
  NoFrames source;
  NoSink sink;
  test::IoThreads io;
  auto r = io.run(run_bound_live(rooted, source, sink));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kUnsettledText);
}

// A person follows at most the front's bound of live queries at once (256
// by default) over all her connections: one past it, sent through the
// channel, comes back as the database's refusal in its words and the
// channel goes on; another channel of hers (another tab) is refused too,
// until one of hers ends.
TEST(RecordLiveFront, ALiveQueryPastThePersonsBoundIsRefusedInWordsOnEachOfHerChannels) {
  Fixture f;
  ChannelServer first(f.client);
  ChannelServer second(f.client);
  test::IoThreads io;
  io.run([&]() -> asio::awaitable<void> {
    auto tab = co_await connect_app(first.url());
    auto other = co_await connect_app(second.url());
    constexpr int kBound = 256;
    // Requests are made apart from the co_await that sends them: g++ 12
    // cannot keep an initializer list in a coroutine's full expression.
    const auto follow = [](std::string id) {
      return call(std::move(id), "query", {cbor_text("LIVE SELECT * FROM note")});
    };
    std::string last;
    for (int i = 0; i < kBound; ++i) {
      const auto request = follow(std::to_string(i));
      co_await send(tab, request);
      auto live = co_await test::next_cbor_frame(tab);
      if (live["result"][0]["status"] != "OK") {
        ADD_FAILURE() << "live query " << i << ": " << live.dump();
        co_return;
      }
      last = live["result"][0]["result"].get<std::string>();
    }
    const std::array<ws::WsClient*, 2> channels{&tab, &other};
    const auto past = follow("past");
    for (auto* channel : channels) {
      co_await send(*channel, past);
      auto refused = co_await test::next_cbor_frame(*channel);
      EXPECT_EQ(refused.value("id", ""), "past") << refused.dump();
      const std::string said = refused.contains("error") ? refused["error"].value("message", "") : "";
      EXPECT_NE(said.find("one person follows at most 256 live queries at once"), std::string::npos) << refused.dump();
    }
    const auto kill = call("kill", "kill", {cbor_text(last)});
    co_await send(tab, kill);
    auto killed = co_await test::next_cbor_frame(tab);
    EXPECT_FALSE(killed.contains("error")) << killed.dump();
    const auto again_request = follow("again");
    co_await send(other, again_request);
    auto again = co_await test::next_cbor_frame(other);
    EXPECT_EQ(again["result"][0]["status"], "OK") << again.dump();
  }());
  for (auto* server : std::array<ChannelServer*, 2>{&first, &second}) {
    auto result = server->result();
    ASSERT_TRUE(result.has_value()) << "a channel did not end";
    ASSERT_TRUE(result->has_value()) << result->error().text();
    EXPECT_EQ(**result, LiveEnd::kClosed);
  }
}

}  // namespace
}  // namespace kavro::db
