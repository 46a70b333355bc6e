/*
 * Reads HTTP responses chunk by chunk from a scripted loopback server and checks connection reuse,
 * time limits, the Host header and failures. read_streamed() opens the response, pulls chunks
 * until the end or an error, and gathers the outcome in one Streamed for the test to inspect.
 */
#include <gtest/gtest.h>

#include "fake_http_server.hpp"
#include "http/http_client.hpp"
#include "run_awaitable.hpp"

namespace kavro::http {
namespace {

using test::FakeHttpServer;

// A status of 0 means the response never opened. After a failure in the body, the error stands
// beside the real status and the part already read.
struct Streamed {
  unsigned status = 0;
  std::string body;
  std::optional<HttpError> error;
};

// The request is taken by value so the coroutine frame owns it across suspensions; the client is a
// reference and must outlive the read.
boost::asio::awaitable<Streamed> read_streamed(HttpClient& client, ClientRequest req) {
  Streamed out;
  auto opened = co_await client.open(req);
  if (!opened) {
    out.error = opened.error();
    co_return out;
  }
  out.status = opened->status();
  while (true) {
    auto chunk = co_await opened->next_chunk();
    if (!chunk) {
      out.error = chunk.error();
      co_return out;
    }
    // An empty chunk marks the end of the body, so this is the success path.
    if (chunk->empty()) co_return out;
    out.body += *chunk;
  }
}

ClientRequest to(const FakeHttpServer& server, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto target = parse_http_url(server.url("/s"));
  EXPECT_TRUE(target.has_value());
  ClientRequest r;
  r.origin = target->first;
  r.target = target->second;
  r.timeout = timeout;
  return r;
}

TEST(HttpClientStream, ABodyReadInPiecesThenTheConnectionIsReused) {
  const std::string big(100000, 'b');
  FakeHttpServer server([&](const auto&) { return FakeHttpServer::Reply{201, big}; });
  HttpClient client;
  auto results =
      test::run([&]() -> boost::asio::awaitable<std::pair<Streamed, std::expected<ClientResponse, HttpError>>> {
        auto streamed = co_await read_streamed(client, to(server));
        auto req = to(server);
        auto again = co_await client.send(req);
        co_return std::pair{std::move(streamed), std::move(again)};
      }());
  ASSERT_FALSE(results.first.error) << results.first.error->message;
  EXPECT_EQ(results.first.status, 201u);
  EXPECT_EQ(results.first.body, big);
  ASSERT_TRUE(results.second.has_value());
  // One connection for two requests shows that reading the body to its end made the connection
  // reusable.
  EXPECT_EQ(client.connections_opened(), 1u);
}

// A relay's request: no time limit, whatever the client's default, and the
// caller's Host in place of the origin's.
TEST(HttpClientStream, NoTimeLimitAndTheCallersHost) {
  // The reply takes 600 ms, three times the client's default of 200 ms, so receiving it proves
  // that kNoTimeLimit overrides the default.
  FakeHttpServer server(
      [](const auto&) { return FakeHttpServer::Reply{.body = "late", .delay = std::chrono::milliseconds(600)}; });
  HttpClient client(HttpClientOptions{.default_timeout = std::chrono::milliseconds(200)});
  auto req = to(server, kNoTimeLimit);
  req.headers = {{"Host", "app.test:8443"}, {"x-kept", "1"}};
  auto got = test::run(read_streamed(client, req));
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(got.body, "late");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("host"), "app.test:8443");
  int hosts = 0;
  // Counts the fields by hand, because header() returns the first match and would hide a second
  // Host.
  for (const auto& [name, value] : seen[0].headers) hosts += boost::beast::iequals(name, "host") ? 1 : 0;
  EXPECT_EQ(hosts, 1);
  EXPECT_EQ(seen[0].header("x-kept"), "1");

  // The default still bounds a request that asks for nothing.
  auto bounded = test::run(read_streamed(client, to(server, std::chrono::milliseconds(0))));
  // A timeout of zero selects the 200 ms default, which runs out before the 600 ms reply.
  ASSERT_TRUE(bounded.error);
  EXPECT_EQ(bounded.error->kind, HttpErrc::kTimeout);
}

TEST(HttpClientStream, Failures) {
  struct Case {
    std::string name;
    FakeHttpServer::Reply reply;
    std::chrono::milliseconds timeout;
    HttpErrc want;
  };
  // The truncated reply announces 1000 bytes, sends 500 and closes, well inside its 60 seconds.
  // The hanging one sends nothing, so only the 200 ms limit can end it.
  const std::vector<Case> cases{
      {"broken off in the body",
       {.body = std::string(1000, 'x'), .truncate = true},
       std::chrono::seconds(60),
       HttpErrc::kReceive},
      {"time limit before the head", {.body = "x", .hang = true}, std::chrono::milliseconds(200), HttpErrc::kTimeout},
  };
  for (const auto& c : cases) {
    FakeHttpServer server([&](const auto&) { return c.reply; });
    HttpClient client;
    auto got = test::run(read_streamed(client, to(server, c.timeout)));
    ASSERT_TRUE(got.error.has_value()) << c.name;
    EXPECT_EQ(got.error->kind, c.want) << c.name << ": " << got.error->message;
  }
}

}  // namespace
}  // namespace kavro::http
