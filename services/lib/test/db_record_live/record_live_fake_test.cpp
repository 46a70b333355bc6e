// The record live channel against a scripted database: orderings and
// failures the real database does not produce on demand.

#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "../http_server/server_fixture.hpp"
#include "../live/io_threads.hpp"
#include "async/timer.hpp"
#include "cbor_text.hpp"
#include "codec/base64.hpp"
#include "codec/cbor.hpp"
#include "codec/cbor_value.hpp"
#include "db/browser_frames.hpp"
#include "db/record_live.hpp"
#include "db/transport.hpp"
#include "http/http_client.hpp"
#include "http/response.hpp"
#include "http/websocket.hpp"
#include "json/writer.hpp"

namespace kavro::db {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using codec::CborValue;
using Script = std::function<asio::awaitable<void>(http::WebSocket&)>;

using test::cbor_text;

// A closed socket and a frame that does not decode both come back as a null value. Scripts need no
// error path for that: they test is_map(), and answer_rest uses it to stop.
asio::awaitable<CborValue> next_request(http::WebSocket& ws) {
  auto m = co_await ws.read();
  if (!m) co_return CborValue();
  auto v = codec::cbor_decode_value(m->data);
  co_return v ? std::move(*v) : CborValue();
}

// Gives an empty string when there is no map, no method or no text in it, so a comparison with a
// method name simply fails.
std::string method_of(const CborValue& request) {
  const auto* m = request.is_map() ? request.find("method") : nullptr;
  return m != nullptr && m->is_text() ? m->string() : "";
}

// The result of the write is dropped on purpose: the channel may already have closed its end, and
// the script then learns of it at its next read.
asio::awaitable<void> send_value(http::WebSocket& ws, CborValue value) {
  (void)co_await ws.write(codec::cbor_encode_value(value), false);
}

// Repeats the id of the request, since the channel pairs answers with requests by id. Without an
// id to repeat, the answer carries null.
CborValue answer_to(const CborValue& request, CborValue result) {
  const auto* id = request.is_map() ? request.find("id") : nullptr;
  return cbor_map_from_pairs({{"id", id != nullptr ? *id : CborValue()}, {"result", std::move(result)}});
}

// Has no id, which sets it apart from an answer to a request.
CborValue notification(std::string action) {
  return cbor_map_from_pairs({{"result", cbor_map_from_pairs({{"action", cbor_text(std::move(action))}})}});
}

// Answers attach, use and authenticate.
asio::awaitable<void> control_setup(http::WebSocket& ws) {
  // Answers the next three requests in turn without looking at their methods, so it has to run
  // before a script reads anything itself.
  for (int i = 0; i < 3; ++i) {
    auto request = co_await next_request(ws);
    {
      auto frame = answer_to(request, CborValue());
      co_await send_value(ws, std::move(frame));
    }
  }
}

// Takes whatever request comes next as the version probe, so it belongs directly after
// control_setup.
asio::awaitable<void> answer_version(http::WebSocket& ws, std::string version) {
  auto request = co_await next_request(ws);
  {
    auto frame = answer_to(request, cbor_text(std::move(version)));
    co_await send_value(ws, std::move(frame));
  }
}

// Answers whatever comes (detach included) until the socket ends.
asio::awaitable<void> answer_rest(http::WebSocket& ws) {
  for (;;) {
    auto request = co_await next_request(ws);
    // Null stands for a closed socket or an unreadable frame; without this return the loop would
    // spin on a dead socket.
    if (!request.is_map()) co_return;
    {
      auto frame = answer_to(request, CborValue());
      co_await send_value(ws, std::move(frame));
    }
  }
}

// A real HTTP server on the loopback address whose database side is a script. A POST gets one
// fixed successful statement result, and other requests become a WebSocket driven by the script.
// The scripts run on the server's side while the test body runs the channel, so the object has to
// outlive each run_channel call.
class FakeDatabase {
 public:
  explicit FakeDatabase(Script script)
      : script_(std::move(script)),
        fixture_(
            [this](http::Request& req) -> asio::awaitable<http::Response> {
              if (req.method() == "POST")
                co_return http::Response::json(200, R"([{"result":{},"status":"OK","time":"1ms"}])");
              // Every WebSocket request is handed the same script, so a second connection would
              // begin it from the first step.
              co_return http::Response::websocket(script_);
            },
            options()) {}

  // The lifetime is counted from now, so a test can choose when the channel sees its token expire.
  // The default of an hour keeps expiry out of the other tests.
  DbClient client(std::int64_t token_lifetime_secs = 3600) const {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // Only the middle part carries data, the expiry in Unix seconds: a lifetime of 2 gives exp =
    // now + 2. The last part is not a real signature, which is enough here because the fake server
    // never checks the token.
    const std::string token =
        "e30." + codec::base64url_encode(fmt::format(R"({{"exp":{}}})", now.count() + token_lifetime_secs)) + ".sig";
    auto c = make_client("http://127.0.0.1:" + std::to_string(fixture_.port()), "ns", "db", "acme", "/tmp",
                         std::nullopt, http::shared_http_client(), token);
    // The method returns a client and not a result, so a failure to build one is thrown and gtest
    // reports it as the test's failure.
    if (!c) throw std::runtime_error(c.error().text());
    return std::move(*c);
  }

 private:
  // Static because it is called while the members are still being initialized.
  static http::ServerOptions options() {
    http::ServerOptions o;
    o.drain_deadline = 200ms;
    return o;
  }
  // Declared before the fixture, so it is built first and destroyed last. The server's handler
  // reaches it through this object.
  Script script_;
  http::test::ServerFixture fixture_;
};

// Plays the web app. next() hands out the queued frames in order, then waits for the end_once
// condition if one is set, and last either stays silent for an hour or reports that the web app
// has left.
class ScriptedSource final : public BrowserFrameSource {
 public:
  ScriptedSource(std::vector<CborValue> requests, bool hang_at_end) : hang_(hang_at_end) {
    for (const auto& r : requests) frames_.push_back(codec::cbor_encode_value(r));
  }
  // Queues bytes as they are, after the encoded requests, which allows frames that are not CBOR at
  // all.
  void add_raw(std::string frame) { frames_.push_back(std::move(frame)); }
  // The web app stays until `done` holds, then ends (a web app that leaves
  // while its calls wait is told nothing more).
  void end_once(std::function<bool()> done) { done_ = std::move(done); }
  asio::awaitable<std::optional<std::string>> next() override {
    if (next_ < frames_.size()) co_return frames_[next_++];
    while (done_ && !done_()) co_await async::sleep_for(5ms);
    if (hang_) co_await async::sleep_for(1h);  // a web app that stays silent
    // An empty result is how the source says that the web app has gone.
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> frames_;
  std::size_t next_ = 0;
  bool hang_;
  std::function<bool()> done_;
};

// Keeps each frame as JSON text with sorted keys, so expected frames can be written as plain
// strings whatever order the channel encodes its keys in.
class RecordingSink final : public BrowserFrameSink {
 public:
  asio::awaitable<bool> send(std::string frame) override {
    // A frame that does not decode is still recorded, so it shows up in the comparison instead of
    // vanishing.
    auto v = codec::cbor_decode_json(frame);
    frames.push_back(v ? json::write_sorted(*v) : "<not json>");
    co_return true;
  }
  std::vector<std::string> frames;
};

// Blocks until the channel ends and turns its result into text, so one table column can hold
// either "success" or an error message.
std::string run_channel(const DbClient& client, BrowserFrameSource& source, BrowserFrameSink& sink) {
  test::IoThreads io;
  auto r = io.run(run_bound_live(client, source, sink));
  return r ? "success" : r.error().message();
}

CborValue query(std::string id, std::string sql) {
  return cbor_map_from_pairs({{"id", cbor_text(std::move(id))},
                              {"method", cbor_text("query")},
                              {"params", CborValue::array({cbor_text(std::move(sql))})}});
}

// The same stray frame is judged by its moment. During attach, use and authenticate it is dropped;
// during the version probe that follows, it fails the setup even though the version itself, 3.0.2,
// is high enough.
TEST(RecordLiveFake, SetupRefusesOldServersAndUnaskedFrames) {
  struct Case {
    std::string_view name;
    Script script;
    std::string_view want;
  };
  const Case cases[] = {
      {"server below the floor",
       [](http::WebSocket& ws) -> asio::awaitable<void> {
         co_await control_setup(ws);
         co_await answer_version(ws, "2.3.7");
         co_await answer_rest(ws);
       },
       kVersionFloorText},
      {"pre-release server",
       [](http::WebSocket& ws) -> asio::awaitable<void> {
         co_await control_setup(ws);
         co_await answer_version(ws, "surrealdb-3.0.0-beta.1");
         co_await answer_rest(ws);
       },
       kVersionFloorText},
      {"a frame arrives unasked during the setup probe",
       [](http::WebSocket& ws) -> asio::awaitable<void> {
         co_await control_setup(ws);
         auto probe = co_await next_request(ws);
         {
           // Sent after the probe was read and before its answer, so it falls inside the probe for
           // certain.
           auto frame = notification("CREATE");
           co_await send_value(ws, std::move(frame));
         }
         {
           auto frame = answer_to(probe, cbor_text("3.0.2"));
           co_await send_value(ws, std::move(frame));
         }
         co_await answer_rest(ws);
       },
       kVersionFloorText},
      {"a control request fails",
       [](http::WebSocket& ws) -> asio::awaitable<void> {
         auto attach = co_await next_request(ws);
         {
           auto frame = answer_to(attach, CborValue());
           co_await send_value(ws, std::move(frame));
         }
         auto use = co_await next_request(ws);
         // An error member, even null, is a failure.
         {
           auto frame = cbor_map_from_pairs({{"id", *use.find("id")}, {"error", CborValue()}});
           co_await send_value(ws, std::move(frame));
         }
         co_await answer_rest(ws);
       },
       kUnsettledText},
      {"frames during control requests are dropped",
       [](http::WebSocket& ws) -> asio::awaitable<void> {
         // Does the work of control_setup by hand, with two stray frames ahead of each answer.
         for (int i = 0; i < 3; ++i) {
           auto request = co_await next_request(ws);
           {
             auto frame = notification("UPDATE");
             co_await send_value(ws, std::move(frame));
           }
           {
             // A result under a foreign id must not be taken for the answer to the open request.
             auto frame = cbor_map_from_pairs({{"id", cbor_text("someone-else")}, {"result", CborValue()}});
             co_await send_value(ws, std::move(frame));
           }
           {
             auto frame = answer_to(request, CborValue());
             co_await send_value(ws, std::move(frame));
           }
         }
         // No stray frame is sent from here on, as one during the probe would end the setup.
         co_await answer_version(ws, "3.0.2");
         co_await answer_rest(ws);
       },
       "success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDatabase db(c.script);
    // An empty source that does not hang ends at its first pull, so the result depends on the
    // setup alone.
    ScriptedSource source({}, false);
    RecordingSink sink;
    EXPECT_EQ(run_channel(db.client(), source, sink), c.want);
    // Neither the dropped frames nor the setup's own answers may reach the web app.
    EXPECT_TRUE(sink.frames.empty());
  }
}

// The script sends CREATE, UPDATE, the answer to q1 and the answer to the probe, in that order.
// The web app must see the first three in the same order and never the fourth, which belongs to
// the channel.
TEST(RecordLiveFake, NotificationsGoFirstAndAnAnswerDuringTheProbeFollowsThem) {
  FakeDatabase db([](http::WebSocket& ws) -> asio::awaitable<void> {
    co_await control_setup(ws);
    co_await answer_version(ws, "3.0.2");
    // The query is held open here and answered only after both notifications.
    auto q = co_await next_request(ws);
    {
      auto frame = notification("CREATE");
      co_await send_value(ws, std::move(frame));
    }
    // The web app has just one request to give, so what arrives now is the channel's own.
    auto probe = co_await next_request(ws);
    {
      auto frame = notification("UPDATE");
      co_await send_value(ws, std::move(frame));
    }
    {
      auto frame = answer_to(q, CborValue::array({cbor_map_from_pairs({{"status", cbor_text("OK")}})}));
      co_await send_value(ws, std::move(frame));
    }
    {
      auto frame = answer_to(probe, cbor_map_from_pairs({{"version", cbor_text("3.0.2")}}));
      co_await send_value(ws, std::move(frame));
    }
    co_await answer_rest(ws);
  });
  ScriptedSource source({query("q1", "SELECT * FROM note")}, false);
  RecordingSink sink;
  // Without this the source would end right after the query, and a web app that has left is sent
  // nothing more.
  source.end_once([&sink] { return sink.frames.size() >= 3; });
  EXPECT_EQ(run_channel(db.client(), source, sink), "success");
  const std::vector<std::string> want = {R"({"result":{"action":"CREATE"}})", R"({"result":{"action":"UPDATE"}})",
                                         R"({"id":"q1","result":[{"status":"OK"}]})"};
  EXPECT_EQ(sink.frames, want);
}

TEST(RecordLiveFake, RefusalsAnswerAndAMalformedFrameEndsQuietly) {
  FakeDatabase db([](http::WebSocket& ws) -> asio::awaitable<void> {
    co_await control_setup(ws);
    co_await answer_version(ws, "3.0.2");
    auto next = co_await next_request(ws);
    // Only "detach" may come: the signin was answered by the channel itself.
    EXPECT_EQ(method_of(next), "detach");
    {
      auto frame = answer_to(next, CborValue());
      co_await send_value(ws, std::move(frame));
    }
    co_await answer_rest(ws);
  });
  auto signin =
      cbor_map_from_pairs({{"id", cbor_text("s")}, {"method", cbor_text("signin")}, {"params", CborValue::array({})}});
  ScriptedSource source({signin}, false);
  // These bytes don't decode as CBOR. The channel must stop at this frame, leave the next one
  // unsent and still end with "success".
  source.add_raw("\xff\xff");
  source.add_raw(codec::cbor_encode_value(query("never", "SELECT 1")));
  RecordingSink sink;
  EXPECT_EQ(run_channel(db.client(), source, sink), "success");
  // One frame only: the refusal carries the id of the signin, and the malformed frame gets no
  // answer.
  const std::vector<std::string> want = {
      R"({"error":{"code":-32600,"message":"This operation is not available on a bound web app connection"},"id":"s"})"};
  EXPECT_EQ(sink.frames, want);
}

TEST(RecordLiveFake, AnUnaskedAnswerWhileIdleFailsTheChannel) {
  FakeDatabase db([](http::WebSocket& ws) -> asio::awaitable<void> {
    co_await control_setup(ws);
    co_await answer_version(ws, "3.0.2");
    {
      // No request is open at this point, so the id matches nothing.
      auto frame = cbor_map_from_pairs({{"id", cbor_text("zzz")}, {"result", CborValue()}});
      co_await send_value(ws, std::move(frame));
    }
    co_await answer_rest(ws);
  });
  // The web app stays silent, so the channel can't end because it left; the failure has to come
  // from the stray answer.
  ScriptedSource source({}, true);
  RecordingSink sink;
  EXPECT_EQ(run_channel(db.client(), source, sink), kUnsettledText);
}

TEST(RecordLiveFake, TheChannelDetachesWhenTheTokenExpiresWhileTheWebAppIsSilent) {
  // Written by the script on the server's side and read by the test body, hence atomic. It is
  // declared before the database, so it outlives the script that refers to it.
  std::atomic<bool> detached{false};
  FakeDatabase db([&detached](http::WebSocket& ws) -> asio::awaitable<void> {
    co_await control_setup(ws);
    co_await answer_version(ws, "3.0.2");
    auto next = co_await next_request(ws);
    detached = method_of(next) == "detach";
    {
      auto frame = answer_to(next, CborValue());
      co_await send_value(ws, std::move(frame));
    }
    co_await answer_rest(ws);
  });
  ScriptedSource source({}, true);
  RecordingSink sink;
  // The token lasts two seconds and the source an hour, so expiry is what ends the channel, and it
  // counts as a normal end.
  EXPECT_EQ(run_channel(db.client(2), source, sink), "success");
  EXPECT_TRUE(detached.load());
}

// A web app that says nothing: next() waits until it is cancelled, and
// counts the pulls that have not yet let go of the source.
class SilentSource final : public BrowserFrameSource {
 public:
  asio::awaitable<std::optional<std::string>> next() override {
    // Only the frame's own state is touched after the wait.
    struct Pending {
      // Shared ownership lets a pull that outlives the source still lower the count without
      // touching freed memory.
      std::shared_ptr<std::atomic<int>> count;
      // Runs when the wait ends and also when the coroutine is cancelled or destroyed, so the
      // count can't stay too high.
      ~Pending() { --*count; }
    } pending{pending_};
    ++*pending.count;
    co_await async::sleep_for(1h);
    co_return std::nullopt;
  }
  [[nodiscard]] int pending() const { return pending_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> pending_ = std::make_shared<std::atomic<int>>(0);
};

TEST(RecordLiveFake, ACancelledChannelHasLetGoOfTheSourceWhenItEnds) {
  FakeDatabase db([](http::WebSocket& ws) -> asio::awaitable<void> {
    co_await control_setup(ws);
    co_await answer_version(ws, "3.0.2");
    co_await answer_rest(ws);
  });
  const DbClient client = db.client();
  test::IoThreads io;
  // Held by pointer so that the test can destroy the source at a chosen moment, at its end.
  auto source = std::make_unique<SilentSource>();
  RecordingSink sink;
  asio::cancellation_signal cancel;
  std::promise<int> pending_at_end;
  // The channel and the cancellation share this strand, because a cancellation signal must not be
  // emitted while the coroutine it reaches runs on another thread.
  auto strand = io.strand();
  asio::co_spawn(strand, run_bound_live(client, *source, sink),
                 asio::bind_cancellation_slot(cancel.slot(), [&, raw = source.get()](std::exception_ptr, auto) {
                   // Reads the count inside the completion handler. Reading it later could hide a
                   // pull that let go only after the channel had reported its end.
                   pending_at_end.set_value(raw->pending());
                 }));
  // The relay waits on the web app: cancel it there, as a server does at
  // its drain deadline.
  ASSERT_TRUE(test::eventually([&] { return source->pending() == 1; }));
  // Posted to the strand rather than emitted from the test's thread, so it runs between steps of
  // the channel.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  // Waits for the completion handler. Zero means that no pull was still using the source when the
  // channel ended, so its owner may destroy it then.
  EXPECT_EQ(pending_at_end.get_future().get(), 0);
  source.reset();
}

}  // namespace
}  // namespace kavro::db
