#include <gtest/gtest.h>

#include "fake_http_server.hpp"
#include "http/http_client.hpp"
#include "run_awaitable.hpp"

namespace kavro::http {
namespace {

using test::FakeHttpServer;

struct Streamed {
  unsigned status = 0;
  std::string body;
  std::optional<HttpError> error;
};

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
    if (chunk->empty()) co_return out;
    out.body += *chunk;
  }
}

ClientRequest to(const FakeHttpServer& server, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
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
  EXPECT_EQ(client.connections_opened(), 1u);
}

TEST(HttpClientStream, Failures) {
  struct Case {
    std::string name;
    FakeHttpServer::Reply reply;
    std::chrono::milliseconds timeout;
    HttpErrc want;
  };
  const std::vector<Case> cases{
      {"broken off in the body",
       {.body = std::string(1000, 'x'), .truncate = true},
       std::chrono::seconds(10),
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
