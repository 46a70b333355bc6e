#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai/model_call/model_stream.hpp"
#include "fake_messages_server.hpp"
#include "json/writer.hpp"
#include "json_text.hpp"
#include "stream_transcript.hpp"

namespace kavro::ai::model_call {
namespace {

namespace asio = boost::asio;
using test::FakeMessagesServer;

constexpr std::string_view kKey = "sk-test-key-0123";

ModelRequest request_to(std::string endpoint) {
  auto messages = kavro::test::json_value(R"([{"role":"user","content":"hi"}])").items();
  return ModelRequest{
      std::move(endpoint), "claude-x", std::string(kKey), "sys", std::move(messages), std::nullopt, 1, 60};
}

// What happens to the reader after the first item.
enum class AfterFirst { kRead, kStop, kLeave };

struct StreamRun {
  std::vector<std::string> items;
  bool ended = false;  // the channel ended (not left by the reader)
};

asio::awaitable<void> read_items(ModelStreamReceiver rx, std::shared_ptr<async::Notifier> stop, AfterFirst after,
                                 StreamRun& run) {
  while (auto item = co_await rx.recv()) {
    run.items.push_back(test::describe_item(*item));
    if (run.items.size() == 1 && after == AfterFirst::kStop) stop->notify_one();
    if (run.items.size() == 1 && after == AfterFirst::kLeave) co_return;  // drops the receiver
  }
  run.ended = true;
}

// Runs the task and its reader; `threads` > 1 runs the runtime on that many
// threads, as the service does.
StreamRun run_stream(ModelRequest request, AfterFirst after = AfterFirst::kRead, int threads = 1) {
  asio::io_context io;
  auto stop = std::make_shared<async::Notifier>();
  StreamRun run;
  auto rx = spawn_model_stream(io.get_executor(), std::move(request), stop);
  asio::co_spawn(asio::make_strand(io), read_items(std::move(rx), stop, after, run), asio::detached);
  std::vector<std::thread> more;
  for (int i = 1; i < threads; ++i) more.emplace_back([&] { io.run_for(std::chrono::seconds(120)); });
  io.run_for(std::chrono::seconds(120));
  for (auto& t : more) t.join();
  EXPECT_TRUE(io.stopped()) << "the task did not end";
  return run;
}

class ModelStream : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("KAVRO_AI_ANTHROPIC_BASE"); }
  static void trust(const FakeMessagesServer& server) {
    ::setenv("KAVRO_AI_ANTHROPIC_BASE", server.base_url().c_str(), 1);
  }
};

TEST_F(ModelStream, ATranscriptOverTheWire) {
  const std::vector<std::string> want{"text:Hello", "text: w\xc3\xb6rld", R"(tool:toolu_1:read_file:{"path":"a.md"})",
                                      "finished:tool_use:25/42"};
  const std::string crlf = test::with_crlf(test::kToolTranscript);
  // Cuts inside the first event, inside a carriage return and line feed
  // pair, and inside the member name of the tool input.
  const std::vector<std::size_t> cuts{10, crlf.find("\r\n\r\n") + 1, crlf.find("\\\"pa") + 4, crlf.size()};
  for (std::size_t n = 0; n < cuts.size() * 2; ++n) {
    const std::size_t cut = cuts[n / 2];
    const int threads = n % 2 == 0 ? 1 : 4;
    FakeMessagesServer server(FakeMessagesServer::Mode::kTranscript, crlf, cut);
    trust(server);
    auto run = run_stream(request_to(server.base_url() + "/v1/"), AfterFirst::kRead, threads);
    EXPECT_EQ(run.items, want) << "cut at " << cut << " on " << threads << " threads";
    EXPECT_TRUE(run.ended);
    ASSERT_EQ(server.requests(), 1);
    const std::string head = server.head();
    EXPECT_TRUE(head.starts_with("POST /v1/messages HTTP/1.1\r\n")) << head;
    const auto at = [&](std::string_view h) { return head.find(std::string("\r\n") + std::string(h)); };
    EXPECT_LT(at("content-type: application/json"), at("x-api-key: sk-test-key-0123"));
    EXPECT_LT(at("x-api-key: "), at("anthropic-version: 2023-06-01"));
    EXPECT_LT(at("anthropic-version: "), at("anthropic-beta: prompt-caching-2024-07-31"));
    EXPECT_NE(at("anthropic-beta: "), std::string::npos);
    EXPECT_EQ(
        server.body(),
        R"({"max_tokens":128000,"messages":[{"content":[{"cache_control":{"type":"ephemeral"},"text":"hi","type":"text"}],"role":"user"}],"model":"claude-x","stream":true,"system":[{"cache_control":{"type":"ephemeral"},"text":"sys","type":"text"}]})");
  }
}

TEST_F(ModelStream, RefusalsRedirectsStopsAndDepartures) {
  {
    FakeMessagesServer server(FakeMessagesServer::Mode::kUnauthorized);
    trust(server);
    auto run = run_stream(request_to(server.base_url()));
    EXPECT_EQ(run.items, (std::vector<std::string>{"fail:invalid x-api-key: [redacted]"}));
    EXPECT_TRUE(run.ended);
  }
  {
    FakeMessagesServer server(FakeMessagesServer::Mode::kRedirect);
    trust(server);
    auto run = run_stream(request_to(server.base_url()));
    EXPECT_EQ(run.items, (std::vector<std::string>{"fail:The provider redirected the request."}));
  }
  const std::string one_text =
      "event: content_block_delta\r\ndata: "
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"partial"}})"
      "\r\n\r\n";
  {
    FakeMessagesServer server(FakeMessagesServer::Mode::kStall, one_text);
    trust(server);
    auto run = run_stream(request_to(server.base_url()), AfterFirst::kStop);
    EXPECT_EQ(run.items, (std::vector<std::string>{"text:partial", "finished:stopped"}));
    EXPECT_TRUE(run.ended);
    EXPECT_TRUE(server.wait_peer_closed());
  }
  {
    FakeMessagesServer server(FakeMessagesServer::Mode::kStall, one_text);
    trust(server);
    auto run = run_stream(request_to(server.base_url()), AfterFirst::kLeave);
    EXPECT_EQ(run.items, (std::vector<std::string>{"text:partial"}));
    EXPECT_FALSE(run.ended);
    // The task noticed and left: its connection is closed.
    EXPECT_TRUE(server.wait_peer_closed());
  }
  {
    // A stop while an error body is still arriving wins over the error.
    FakeMessagesServer server(FakeMessagesServer::Mode::kErrorStall);
    trust(server);
    asio::io_context io;
    auto stop = std::make_shared<async::Notifier>();
    StreamRun run;
    auto rx = spawn_model_stream(io.get_executor(), request_to(server.base_url()), stop);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The error head has been answered once the server saw the request;
          // the body never completes, so the stop lands while it is read.
          while (server.requests() == 0) co_await asio::post(io, asio::use_awaitable);
          stop->notify_one();
        },
        asio::detached);
    asio::co_spawn(io, read_items(std::move(rx), stop, AfterFirst::kRead, run), asio::detached);
    io.run_for(std::chrono::seconds(120));
    EXPECT_EQ(run.items, (std::vector<std::string>{"finished:stopped"}));
  }
}

// A 200 that is not an event stream (a proxy's page, a JSON answer) is a
// provider failure, never an empty reply; its error message is kept, the
// key redacted.
TEST_F(ModelStream, ASuccessThatIsNotAnEventStreamFails) {
  struct Case {
    std::string name, body, want;
  };
  const std::vector<Case> cases{
      {"a JSON answer", R"({"id":"msg_1","type":"message","content":[{"type":"text","text":"hi"}]})",
       "fail:The provider answered without an event stream."},
      {"a gateway's error", R"({"error":{"message":"gateway refused sk-test-key-0123"}})",
       "fail:gateway refused [redacted]"},
      {"events with the wrong type", "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
       "fail:The provider answered without an event stream."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMessagesServer server(FakeMessagesServer::Mode::kNotAStream, c.body);
    trust(server);
    auto run = run_stream(request_to(server.base_url()));
    EXPECT_EQ(run.items, (std::vector<std::string>{c.want}));
    EXPECT_TRUE(run.ended);
  }
}

TEST_F(ModelStream, DestinationsAreCheckedBeforeAByteIsSent) {
  FakeMessagesServer server(FakeMessagesServer::Mode::kTranscript, test::kToolTranscript, 5);
  const std::string unreachable = "fail:The provider could not be reached.";
  const std::string port = std::to_string(server.port());
  for (const std::string& endpoint :
       std::vector<std::string>{"https://10.0.0.1:" + port, "https://169.254.169.254", "http://localhost:" + port,
                                "http://127.0.0.1:" + port, "http://[::1]:" + port}) {
    auto run = run_stream(request_to(endpoint));
    EXPECT_EQ(run.items, (std::vector<std::string>{unreachable})) << endpoint;
  }
  auto bad_key = request_to("http://127.0.0.1:" + port);
  bad_key.api_key = "line\nbreak";
  EXPECT_EQ(run_stream(bad_key).items, (std::vector<std::string>{unreachable}));
  EXPECT_EQ(server.requests(), 0);
  // A key never travels in clear to a name that only looks like loopback
  // (refused before any look-up).
  EXPECT_EQ(run_stream(request_to("http://127.0.0.1.invalid:" + port)).items, (std::vector<std::string>{unreachable}));
  // Behind the operator's base address the same fake is reached.
  trust(server);
  auto run = run_stream(request_to(server.base_url()));
  EXPECT_EQ(run.items.back(), "finished:tool_use:25/42");
  EXPECT_EQ(server.requests(), 1);
}

}  // namespace
}  // namespace kavro::ai::model_call
