// The application's layers and lists, in process: the draining refusal
// outermost, CORS inside it, route groups mounted where they belong, and
// the MCP endpoint's host and origin lists.

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "http/request.hpp"
#include "run_awaitable.hpp"
#include "service/app_router.hpp"

namespace kavro::service {
namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;

// Echoes the path the handler itself sees, so a test can tell whether a group's prefix was taken
// off: a post to /api/files/upload comes back as "/upload".
asio::awaitable<Response> answer(Request& req) { co_return Response::text(200, req.path()); }

// Runs one request through the assembled handler in memory, with no socket. The request is a named
// local because handlers take it by reference across their suspensions; it has to outlive
// test::run, which returns when the coroutine has finished.
http::Response call(const http::Handler& app, std::string method, std::string target, std::string body = {},
                    http::HeaderMap headers = {}) {
  Request req(std::move(method), std::move(target), std::move(headers), http::string_body(std::move(body)));
  return test::run(app(req));
}

// One route or handler for each kind of group, each answering with a text of its own, so the body
// of an answer names the group that took the request.
AppRoutes sample_routes() {
  AppRoutes routes;
  routes.app.post("/api/app/{module}/children", answer);
  routes.module_fallback = [](Request& req) -> asio::awaitable<Response> {
    co_return Response::text(200, "module endpoint " + req.path());
  };
  // Unlike the module fallback, which sees the whole path, this handler gets the path below its
  // mount: /git/root.git/git-upload-pack arrives as /root.git/git-upload-pack.
  routes.hosted_git = [](Request& req) -> asio::awaitable<Response> {
    co_return Response::text(200, "git " + req.path());
  };
  http::Router files;
  files.post("/move", answer, {http::BodyLimit::of(16384)});
  files.post("/upload", answer);
  // Lifts the limit for the router's routes that set none, here /upload. /move keeps its own 16384
  // bytes, which the mounting test checks on both sides of the edge.
  files.body_limit(http::BodyLimit::none());
  routes.apis.emplace_back("/api/files", std::move(files));
  return routes;
}

TEST(AppRouter, GroupsAreMountedUnderTheirPrefixesWithTheirLimits) {
  auto gate = std::make_shared<ShutdownGate>();
  auto app = assemble_application(sample_routes(), gate, {"https://app.example"});

  EXPECT_EQ(call(app, "GET", "/m/alpha/mcp").body, "module endpoint /m/alpha/mcp");
  EXPECT_EQ(call(app, "POST", "/git/root.git/git-upload-pack").body, "git /root.git/git-upload-pack");
  // The path matches a route but the method does not, so the answer is 405 with the methods that
  // exist, not a fall through to the module fallback.
  auto put = call(app, "PUT", "/api/app/alpha/children");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.headers.get("allow"), "POST");

  EXPECT_EQ(call(app, "POST", "/api/files/move", std::string(16384, 'x')).status, 200);
  EXPECT_EQ(call(app, "POST", "/api/files/move", std::string(16385, 'x')).status, 413);
  // The files router lifts the server's default limit for its other routes.
  auto upload = call(app, "POST", "/api/files/upload", std::string(3 * 1024 * 1024, 'x'));
  EXPECT_EQ(upload.status, 200);
  EXPECT_EQ(upload.body, "/upload");
}

TEST(AppRouter, CorsMarksEveryAnswerAndAnswersPreflights) {
  auto gate = std::make_shared<ShutdownGate>();
  auto app = assemble_application(sample_routes(), gate, {"https://app.example"});
  // Both the origin and the requested method are needed to make an OPTIONS request a preflight;
  // the plain OPTIONS in the draining test carries neither.
  http::HeaderMap preflight;
  preflight.set("origin", "https://app.example");
  preflight.set("access-control-request-method", "POST");
  preflight.set("access-control-request-headers", "mcp-session-id");
  auto pre = call(app, "OPTIONS", "/mcp", {}, preflight);
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.headers.get("access-control-allow-origin"), "https://app.example");
  EXPECT_EQ(pre.headers.get("access-control-allow-methods"), "DELETE,GET,HEAD,OPTIONS,PATCH,POST,PUT");
  EXPECT_FALSE(pre.headers.get("access-control-allow-credentials").has_value());
  EXPECT_FALSE(pre.headers.get("access-control-max-age").has_value());

  http::HeaderMap from_app;
  from_app.set("origin", "https://app.example");
  http::HeaderMap from_elsewhere;
  from_elsewhere.set("origin", "https://elsewhere.example");
  // The first request ends in a 405, as the mounting test shows, so the CORS headers are checked
  // on a refusal as well as on a path outside the API groups.
  for (const auto& [method, target] : {std::pair{"PUT", "/api/app/a/children"}, std::pair{"GET", "/x"}}) {
    auto r = call(app, method, target, {}, from_app);
    EXPECT_EQ(r.headers.get("access-control-allow-origin"), "https://app.example");
    EXPECT_EQ(r.headers.get("access-control-expose-headers"), "mcp-session-id,kavro-turn,retry-after,www-authenticate");
    r = call(app, method, target, {}, from_elsewhere);
    // A foreign origin is marked by the missing header alone; it is the browser that then keeps
    // the answer from the calling script.
    EXPECT_FALSE(r.headers.get("access-control-allow-origin").has_value());
  }
}

TEST(AppRouter, EveryRouteAndFallbackRefusesOnceTheGateCloses) {
  auto gate = std::make_shared<ShutdownGate>();
  auto app = assemble_application(sample_routes(), gate, {"https://app.example"});
  // Closed after the application was assembled, so the layer has to ask the gate at each request
  // rather than once at assembly.
  gate->admission()->close();
  for (const auto& [method, target] :
       {std::pair{"POST", "/api/app/a/children"}, std::pair{"GET", "/m/x"}, std::pair{"GET", "/git/x"},
        std::pair{"POST", "/api/files/move"}, std::pair{"OPTIONS", "/mcp"}}) {
    SCOPED_TRACE(target);
    auto r = call(app, method, target);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.headers.get("retry-after"), "1");
    EXPECT_EQ(r.headers.get("connection"), "close");
    EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "MCP is draining; retry on the replacement instance");
  }
  // A refused request must leave no pending count behind, or a drain that waits for zero would not
  // end.
  EXPECT_EQ(gate->admission()->pending(), 0u);
}

TEST(AppRouter, McpHostAndOriginLists) {
  const auto listen = *http::parse_listen_address("[::1]:7878");
  // The loopback names come first, then the listen address without its port or brackets if it is
  // new, then the public origin's host in lower case without port 8443. A public origin that does
  // not parse adds nothing, as the second call shows.
  EXPECT_EQ(mcp_allowed_hosts(listen, "https://Pub.Example:8443"),
            (std::vector<std::string>{"localhost", "127.0.0.1", "[::1]", "::1", "pub.example"}));
  EXPECT_EQ(mcp_allowed_hosts(*http::parse_listen_address("0.0.0.0:1"), "not a uri"),
            (std::vector<std::string>{"localhost", "127.0.0.1", "[::1]", "0.0.0.0"}));

  // Entries are trimmed and empty ones dropped, after the public origin. A public origin that is
  // neither http nor https gives no entry, and a list holding the byte 0xFF, which UTF-8 has no
  // use for, leaves only the public origin.
  EXPECT_EQ(mcp_allowed_origins("https://pub.example", std::string(" https://a.example , ,,http://b.example ")),
            (std::vector<std::string>{"https://pub.example", "https://a.example", "http://b.example"}));
  EXPECT_EQ(mcp_allowed_origins("ftp://pub.example", std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(mcp_allowed_origins("https://pub.example", std::string("a,\xff")),
            std::vector<std::string>{"https://pub.example"});
}

TEST(AppRouter, BuilderRefusesAnInvalidStageDatabaseBeforeBinding) {
  for (const auto* name : {"9stage", "Stage", ""}) {
    SCOPED_TRACE(name);
    asio::io_context io;
    RouterInputs in;
    in.env.surreal_database = name;
    in.listen = *http::parse_listen_address("127.0.0.1:0");
    // Stays empty unless the coroutine completes. If it threw, asio would hand over a
    // default-built expected, which holds a value, so the assertion below fails in that case too.
    std::optional<std::expected<RouterHandles, std::string>> out;
    asio::co_spawn(io, build_app_router(io.get_executor(), std::move(in)),
                   [&](std::exception_ptr, std::expected<RouterHandles, std::string> r) { out = std::move(r); });
    io.run();
    ASSERT_TRUE(out && !out->has_value());
    EXPECT_EQ(out->error(), fmt::format("MCP needs a valid stage database: invalid stage address `{}`", name));
  }
}

TEST(AppRouter, BuilderReportsABindFailure) {
  asio::io_context io;
  // Taken by a first listener, so the builder's bind fails.
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  RouterInputs in;
  // A valid name, so the builder gets past the stage check and reaches the bind this test is
  // about.
  in.env.surreal_database = "db";
  in.listen = *http::parse_listen_address("127.0.0.1:" + std::to_string(taken.local_endpoint().port()));
  std::optional<std::expected<RouterHandles, std::string>> out;
  asio::co_spawn(io, build_app_router(io.get_executor(), std::move(in)),
                 [&](std::exception_ptr, std::expected<RouterHandles, std::string> r) { out = std::move(r); });
  io.run();
  ASSERT_TRUE(out && !out->has_value());
  EXPECT_NE(out->error().find("in use"), std::string::npos) << out->error();
}

}  // namespace
}  // namespace kavro::service
