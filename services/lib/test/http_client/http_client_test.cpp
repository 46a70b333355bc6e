/*
 * Runs the HTTP client against scripted loopback servers to pin down when it reuses, replaces or
 * gives up a connection, and which error kind each failure yields. Most tests build a request for
 * the server's port, run it to completion and compare the result with what the server recorded.
 * The counts of connections and requests on both sides reveal a hidden reconnect or resend that
 * the response alone would not show.
 */
#include "http/http_client.hpp"

#include <atomic>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "fake_http_server.hpp"
#include "run_awaitable.hpp"

namespace kavro::http {
namespace {

using test::FakeHttpServer;
using test::HeldPort;
using Result = std::expected<ClientResponse, HttpError>;

// Parsing splits the URL into the origin to connect to and the target to ask for; the query stays
// in the target. Method and limits keep the defaults of ClientRequest.
ClientRequest get(const FakeHttpServer& server, std::string_view path) {
  auto target = parse_http_url(server.url(path));
  EXPECT_TRUE(target.has_value());
  ClientRequest r;
  r.origin = target->first;
  r.target = target->second;
  return r;
}

TEST(HttpClient, ReusesOneKeepAliveConnectionAndKeepsHeaderOrder) {
  FakeHttpServer server([](const auto& r) { return FakeHttpServer::Reply{200, "echo " + r.body}; });
  HttpClient client;
  auto req = get(server, "/a?x=1");
  req.method = "POST";
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "text/plain"}, {"Surreal-NS", "n"}};
  req.body = "hello";
  auto results = test::run([&]() -> boost::asio::awaitable<std::vector<Result>> {
    std::vector<Result> out;
    // Each send finishes before the next begins, so one connection can serve all three.
    for (int i = 0; i < 3; ++i) out.push_back(co_await client.send(req));
    co_return out;
  }());
  for (const auto& res : results) {
    ASSERT_TRUE(res.has_value()) << res.error().message;
    EXPECT_EQ(res->status, 200u);
    EXPECT_EQ(res->body, "echo hello");
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(client.connections_opened(), 1u);
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.target, "/a?x=1");
  // Host, the three headers given above and Content-Length make five.
  ASSERT_GE(seen.headers.size(), 5u);
  // Checked by position: Host comes first, then the caller's headers in the order they were given.
  EXPECT_EQ(seen.headers[0].first, "Host");
  EXPECT_EQ(seen.headers[0].second, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen.headers[1].first, "Accept");
  EXPECT_EQ(seen.headers[2].first, "Content-Type");
  EXPECT_EQ(seen.headers[3].first, "Surreal-NS");
  EXPECT_EQ(seen.header("Content-Length"), "5");
}

TEST(HttpClient, ReplacesAPooledConnectionTheServerClosed) {
  // The server answers with keep-alive, then closes the idle connection.
  FakeHttpServer server([](const auto&) {
    return FakeHttpServer::Reply{200, "ok", {{"Connection", "keep-alive"}}, {}, false};
  });
  HttpClient client;
  auto req = get(server, "/");
  // Filled only after the first server has stopped, since both use the same port.
  std::optional<FakeHttpServer> again;
  auto res = test::run([&]() -> boost::asio::awaitable<Result> {
    auto first = co_await client.send(req);
    EXPECT_TRUE(first.has_value());
    server.stop();  // closes every connection, the pooled one included
    // The request names the old port, so the new server must take it over. The stopped server no
    // longer listens and both sockets set reuse_address, which lets this bind succeed. port()
    // still answers after stop() because the number is stored.
    again.emplace([](const auto&) { return FakeHttpServer::Reply{200, "second"}; }, server.port());
    co_return co_await client.send(req);
  }());
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body, "second");
  // One connection for the first request and one to replace the pooled connection that was closed.
  EXPECT_EQ(client.connections_opened(), 2u);
}

// The server reads a request on a kept connection and closes without an
// answer, as a server that crashed on it or after running it does: the
// request is not sent again, whatever its method, and the next one goes
// out on a new connection.
TEST(HttpClient, ARequestWrittenAndLeftUnansweredIsNeverSentAgain) {
  for (const std::string method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    // Atomic because the handler runs on the server's connection threads, and the third request
    // arrives on a different one.
    std::atomic<int> seen{0};
    FakeHttpServer server([&](const auto&) {
      // Only the second request is dropped, so the first can leave a kept connection behind and
      // the third can show recovery.
      return ++seen == 2 ? FakeHttpServer::Reply{.drop = true} : FakeHttpServer::Reply{200, "ok"};
    });
    HttpClient client;
    auto req = get(server, "/write");
    req.method = method;
    auto results = test::run([&]() -> boost::asio::awaitable<std::vector<Result>> {
      std::vector<Result> out;
      for (int i = 0; i < 3; ++i) out.push_back(co_await client.send(req));
      co_return out;
    }());
    ASSERT_TRUE(results[0].has_value()) << results[0].error().message;
    ASSERT_FALSE(results[1].has_value());
    EXPECT_EQ(results[1].error().kind, HttpErrc::kReceive) << results[1].error().message;
    ASSERT_TRUE(results[2].has_value()) << results[2].error().message;
    EXPECT_EQ(results[2]->body, "ok");
    const auto requests = server.requests();
    // Three sends must leave three records; a silent resend of the dropped request would make a
    // fourth.
    ASSERT_EQ(requests.size(), 3u);
    // Proves that the drop hit a reused connection, where a client could mistake it for an idle
    // one that had gone stale.
    EXPECT_EQ(requests[0].connection, requests[1].connection);
    EXPECT_NE(requests[1].connection, requests[2].connection);
  }
}

TEST(HttpClient, FailureKinds) {
  struct Case {
    std::string name;
    FakeHttpServer::Reply reply;
    std::chrono::milliseconds timeout;
    std::size_t body_limit;
    HttpErrc want;
  };
  // In each case one limit is meant to act. The hang has 200 ms, while the others have 60 seconds,
  // so a timeout cannot hide their real cause. The truncated body stops after 500 of 1000 bytes,
  // and 2000 bytes exceed a limit of 1000, where the other cases allow 1 << 20.
  const Case cases[] = {
      {"hang past the deadline", {.hang = true}, std::chrono::milliseconds(200), 1 << 20, HttpErrc::kTimeout},
      {"drop before answering", {.drop = true}, std::chrono::seconds(60), 1 << 20, HttpErrc::kReceive},
      {"close in the middle of the body",
       {.body = std::string(1000, 'x'), .truncate = true},
       std::chrono::seconds(60),
       1 << 20,
       HttpErrc::kReceive},
      {"body over the limit", {.body = std::string(2000, 'x')}, std::chrono::seconds(60), 1000, HttpErrc::kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and client for each case, so no pooled connection carries over from the one
    // before.
    FakeHttpServer server([&](const auto&) { return c.reply; });
    HttpClient client;
    auto req = get(server, "/");
    req.timeout = c.timeout;
    req.body_limit = c.body_limit;
    auto res = test::run(client.send(req));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind, c.want) << res.error().message;
  }
}

TEST(HttpClient, ConnectionRefusedIsAConnectFailure) {
  // Must live until the request has failed: while it holds the port without listening, a
  // connection is refused and nobody else can take the port.
  const HeldPort gone;
  const auto port = gone.port();
  int attempts = 0;
  HttpClientOptions options;
  options.on_connect = [&](const HttpOrigin&) { ++attempts; };
  HttpClient client(options);
  auto target = parse_http_url("http://127.0.0.1:" + std::to_string(port) + "/");
  ClientRequest req;
  req.origin = target->first;
  auto res = test::run(client.send(req));
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().is_connect()) << res.error().message;
  // A single attempt shows that a refused connection is not tried again.
  EXPECT_EQ(attempts, 1);
}

TEST(HttpClient, CancelInTheMiddleOfARequest) {
  FakeHttpServer server([](const auto&) { return FakeHttpServer::Reply{.hang = true}; });
  HttpClient client;
  auto req = get(server, "/");
  // The test drives its own io_context because the request, the timer and the cancellation signal
  // have to work together on it.
  boost::asio::io_context io;
  boost::asio::cancellation_signal signal;
  std::optional<Result> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await client.send(req)); },
      boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::detached));
  boost::asio::steady_timer timer(io, std::chrono::milliseconds(100));
  // Terminal is the type a coroutine started by co_spawn reacts to by default; a weaker type would
  // be filtered out.
  timer.async_wait([&](auto) { signal.emit(boost::asio::cancellation_type::terminal); });
  // Returns when both the coroutine and the timer are done, so out is filled by then.
  io.run();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  // The server never answers: only the cancel can have ended the wait.
  EXPECT_EQ(out->error().kind, HttpErrc::kCancelled) << out->error().message;
}

TEST(HttpClient, TlsToAPlainServerFailsTheHandshake) {
  // The server reads the TLS greeting as HTTP, fails to parse it and closes the connection, so
  // this handler does not run.
  FakeHttpServer server([](const auto&) { return FakeHttpServer::Reply{}; });
  HttpClient client;
  auto target = parse_http_url("https://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(target.has_value());
  ClientRequest req;
  req.origin = target->first;
  // Long enough that the failure comes from the handshake and not from the time limit.
  req.timeout = std::chrono::seconds(60);
  auto res = test::run(client.send(req));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, HttpErrc::kTls) << res.error().message;
}

TEST(HttpClient, UrlParsing) {
  auto v6 = parse_http_url("http://[::1]:8000/base/");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->first.host, "::1");
  // The brackets belong to the header form only; the host used for connecting has none. The base
  // path loses its trailing slash.
  EXPECT_EQ(v6->first.host_header, "[::1]:8000");
  EXPECT_EQ(v6->first.base_path, "/base");
  auto tls = parse_http_url("https://Example.com/x?y#z");
  ASSERT_TRUE(tls.has_value());
  EXPECT_TRUE(tls->first.tls);
  // The port follows from the scheme when the URL names none, and a default port is left out of
  // the Host header. The host is lowered in case, and the fragment is not part of the target.
  EXPECT_EQ(tls->first.port, 443);
  EXPECT_EQ(tls->first.host_header, "example.com");
  EXPECT_EQ(tls->second, "/x?y");
  // Another scheme, credentials in the URL and text that is no URL are all refused with the same
  // kind.
  for (auto bad : {"ftp://h/", "http://u:p@h/", "not a url"}) {
    auto r = parse_http_url(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind, HttpErrc::kBadRequest);
  }
}

}  // namespace
}  // namespace kavro::http
