// Routing, method answers, body limits, fallbacks and layers, driven
// straight through Router::handle with in-memory bodies.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/cors_layer.hpp"
#include "http/drain_gate.hpp"
#include "http/router.hpp"

namespace kavro::http {
namespace {

namespace asio = boost::asio;

// Checks which handler a request reaches, with what path and captures, and what wraps or refuses
// it on the way. Each test builds a Router from echo handlers, whose text answer reports the path,
// captures and body size they saw, so a string comparison shows both the route taken and the
// values handed over. Requests go through a helper that runs one handling coroutine to its end on
// a private io_context, with no socket. Layers are tested last, through a shared trace, request
// extensions, CORS headers and a drain gate.
Response call(const Router& router, std::string method, std::string target, std::string body = "",
              HeaderMap headers = {}) {
  // A fresh context for each call: run() returns once the coroutine has finished, so the lambda
  // can capture the parameters by reference.
  asio::io_context io;
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<Response> {
        Request req(method, target, headers, string_body(body));
        // Plays the part of the server's default limit, 2 MiB (2097152 bytes), which holds where
        // neither the route nor its router sets one.
        req.set_body_limit(2 * 1024 * 1024);
        co_return co_await router.handle(req);
      },
      asio::use_future);
  io.run();
  // An exception that escaped the coroutine is rethrown here, into the test.
  return fut.get();
}

// Answers "<name> path=<path seen> <captures…> body=<size>".
Handler echo(std::string name) {
  // `name` lives in the closure, not in the coroutine's frame, so the handler object must outlive
  // the coroutine; call() keeps the router referenced until the run is over.
  return [name](Request& req) -> asio::awaitable<Response> {
    std::string out = name + " path=" + req.path();
    // Captures come out in the order params() yields them, not the pattern's:
    // `{module}/children/{child}` prints child before module.
    for (const auto& [k, v] : req.params()) out += " " + k + "=" + v;
    out += " body=" + std::to_string(req.body().size());
    co_return Response::text(200, out);
  };
}

// Mixes literal and captured segments at the same depth, routes with and without a body limit, and
// a fallback. Because of that fallback, an unmatched path answers 200 with "fallback", not 404.
Router app_like() {
  Router r;
  r.get("/api/app/{module}/configuration", echo("get-config"))
      .post("/api/app/{module}/configuration", echo("set-config"))
      .get("/api/app/root/instance-configuration", echo("instance"))
      .post("/api/app/{module}/children", echo("children"))
      .del("/api/app/{module}/children/{child}", echo("delete-child"))
      .get("/api/app/{module}/icon", echo("get-icon"), {BodyLimit::of(409600)})
      .put("/api/app/{module}/icon", echo("put-icon"), {BodyLimit::of(409600)})
      .any("/mcp", echo("mcp"))
      .fallback(echo("fallback"));
  return r;
}

TEST(Router, PicksTheMostSpecificRouteAndDecodesCaptures) {
  auto r = app_like();
  Router web;
  web.get("/", echo("describe")).any("/module-api/{*path}", echo("module-api"));
  // Mounted after the outer fallback was set. The nested router has no fallback of its own, so its
  // misses go to the outer one, which sees the full path.
  r.nest("/api/web", std::move(web));
  struct Case {
    const char* method;
    const char* target;
    const char* want;
  };
  // The second case shares the literal `root` with the instance route but finds no `configuration`
  // below it, so matching must still reach `{module}`. `Team%2FAlpha` stays one segment because
  // the path is split before it is decoded: the capture becomes `Team/Alpha`, while path() keeps
  // the escape and drops the query.
  const Case cases[] = {
      {"GET", "/api/app/root/instance-configuration", "instance path=/api/app/root/instance-configuration body=0"},
      {"GET", "/api/app/root/configuration", "get-config path=/api/app/root/configuration module=root body=0"},
      {"GET", "/api/app/Team%2FAlpha/configuration?x=1",
       "get-config path=/api/app/Team%2FAlpha/configuration module=Team/Alpha body=0"},
      {"DELETE", "/api/app/a/children/b", "delete-child path=/api/app/a/children/b child=b module=a body=0"},
      {"PATCH", "/mcp", "mcp path=/mcp body=0"},
      {"GET", "/api/web", "describe path=/ body=0"},
      {"GET", "/api/web/", "describe path=/ body=0"},
      {"POST", "/api/web/module-api/a/b%20c", "module-api path=/module-api/a/b%20c path=a/b c body=0"},
      // No match: an empty capture, an extra segment, a trailing slash, a
      // rest capture with nothing to take.
      {"GET", "/api/app//configuration", "fallback path=/api/app//configuration body=0"},
      {"GET", "/api/app/root/configuration/x", "fallback path=/api/app/root/configuration/x body=0"},
      {"GET", "/mcp/", "fallback path=/mcp/ body=0"},
      {"GET", "/api/web/module-api/", "fallback path=/api/web/module-api/ body=0"},
      {"GET", "/root/mcp", "fallback path=/root/mcp body=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto res = call(r, c.method, c.target);
    EXPECT_EQ(res.status, 200);
    // The status is 200 for the fallback too, so only the body tells which route answered.
    EXPECT_EQ(res.body, c.want);
  }
}

// A path value whose escapes are not UTF-8 is refused before any handler;
// escapes that are, and the literal segments, reach it decoded.
TEST(Router, PathValuesThatAreNotUtf8AreRefusedBeforeTheHandler) {
  Router inner;
  inner.post("/tokens/{id}/revoke", echo("revoke"));
  Router r = app_like();
  r.get("/files/{*path}", echo("rest"));
  r.nest("/api/git", std::move(inner));
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // `%ff` and `%FE` can't occur in UTF-8, and `%c3` opens a two-byte sequence that nothing
  // completes. `%C3%A9` is a complete one, and `%2D` decodes to `-`, so the id is `t-1` while the
  // path keeps `t%2D1`. The message names the capture, also inside a mounted router.
  const std::vector<Case> cases{
      {"GET", "/api/app/%ff/configuration", 400, "Invalid URL: Invalid UTF-8 in `module`"},
      {"DELETE", "/api/app/root/children/%c3", 400, "Invalid URL: Invalid UTF-8 in `child`"},
      {"GET", "/files/a/b%FE.md", 400, "Invalid URL: Invalid UTF-8 in `path`"},
      {"POST", "/api/git/tokens/%ff/revoke", 400, "Invalid URL: Invalid UTF-8 in `id`"},
      {"DELETE", "/api/app/root/children/caf%C3%A9", 200,
       "delete-child path=/api/app/root/children/caf%C3%A9 child=caf\u00e9 module=root body=0"},
      {"POST", "/api/git/tokens/t%2D1/revoke", 200, "revoke path=/tokens/t%2D1/revoke id=t-1 body=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto res = call(r, c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

// A path that matches under another method is answered 405 even though this router has a fallback.
// Allow lists HEAD only where GET is registered, after the registered methods.
TEST(Router, UnlistedMethodGets405WithAllow) {
  auto r = app_like();
  auto res = call(r, "PUT", "/api/app/m/children");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.headers.get("allow"), "POST");
  res = call(r, "DELETE", "/api/app/m/configuration");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.headers.get("allow"), "GET,POST,HEAD");
  // HEAD is served by GET.
  EXPECT_EQ(call(r, "HEAD", "/api/app/m/configuration").status, 200);
}

TEST(Router, WithoutFallbackAnUnmatchedPathIs404) {
  Router r;
  r.get("/a", echo("a"));
  EXPECT_EQ(call(r, "GET", "/b").status, 404);
}

TEST(Router, MountedFallbackTakesEverythingBelowItsPrefixWithThePathStripped) {
  Router git;
  git.fallback(echo("git"));
  Router files;
  files.post("/move", echo("move"));
  Router app;
  // Only `/git` has a fallback of its own, so the two mounts differ in who answers an unmatched
  // path below them.
  app.nest("/git", std::move(git)).nest("/api/files", std::move(files)).fallback(echo("outer"));
  EXPECT_EQ(call(app, "POST", "/git/root.git/git-upload-pack").body, "git path=/root.git/git-upload-pack body=0");
  EXPECT_EQ(call(app, "GET", "/git").body, "git path=/ body=0");
  // The prefix matches whole segments: `/gitx` begins with the same letters but isn't below
  // `/git`.
  EXPECT_EQ(call(app, "GET", "/gitx").body, "outer path=/gitx body=0");
  EXPECT_EQ(call(app, "POST", "/api/files/move").body, "move path=/move body=0");
  // A mounted router without a fallback leaves unmatched paths to the outer one.
  EXPECT_EQ(call(app, "POST", "/api/files/nope").body, "outer path=/api/files/nope body=0");
  // The mounted router knows this path, for POST only, so its 405 wins over the outer fallback.
  EXPECT_EQ(call(app, "GET", "/api/files/move").status, 405);
}

TEST(Router, MergeJoinsMethodsOfOnePathAndRefusesDuplicates) {
  Router a;
  a.get("/authorize", echo("page"));
  Router b;
  b.post("/authorize", echo("submit")).get("/.well-known/oauth-authorization-server", echo("meta"));
  a.merge(std::move(b));
  EXPECT_EQ(call(a, "GET", "/authorize").body, "page path=/authorize body=0");
  EXPECT_EQ(call(a, "POST", "/authorize").body, "submit path=/authorize body=0");
  EXPECT_EQ(call(a, "GET", "/.well-known/oauth-authorization-server").status, 200);
  Router c;
  c.get("/authorize", echo("again"));
  // The same method on the same path is refused when the routers are joined, so no registration
  // silently replaces another.
  EXPECT_THROW(a.merge(std::move(c)), std::logic_error);
  // A rest capture takes everything to the end of the path, so a segment after it is refused at
  // registration, before a request is made.
  EXPECT_THROW(Router().get("/x/{*rest}/y", echo("bad")), std::logic_error);
}

TEST(Router, BodyLimitsRouteBeforeRouterBeforeServerDefault) {
  // `/upload` has no limit of its own and takes the router's none(), although that is set after
  // the route. `/move` and `/edit` keep theirs.
  Router files;
  files.post("/upload", echo("upload"))
      .post("/move", echo("move"), {BodyLimit::of(16384)})
      .post("/edit", echo("edit"), {BodyLimit::of(13 * 1024 * 1024)})
      .body_limit(BodyLimit::none());
  Router app = app_like();
  app.nest("/api/files", std::move(files));
  struct Case {
    const char* method;
    const char* target;
    std::size_t size;
    int want;
  };
  // Sizes sit on both sides of a limit: 16384 bytes pass and 16385 are refused. A route limit can
  // lower the default (409600 for the icon) or raise it: 3 MiB to `/edit` is over 2 MiB but under
  // its 13 MiB.
  const Case cases[] = {
      {"POST", "/api/files/move", 16384, 200},
      {"POST", "/api/files/move", 16385, 413},
      {"POST", "/api/files/upload", 16385, 200},
      {"POST", "/api/files/upload", 3 * 1024 * 1024, 200},  // over the server default: the router lifted it
      {"POST", "/api/files/edit", 3 * 1024 * 1024, 200},
      {"PUT", "/api/app/m/icon", 409600, 200},
      {"PUT", "/api/app/m/icon", 409601, 413},
      {"POST", "/api/app/m/children", 2 * 1024 * 1024, 200},
      {"POST", "/api/app/m/children", 2 * 1024 * 1024 + 1, 413},  // server default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.size));
    auto res = call(app, c.method, c.target, std::string(c.size, 'x'));
    EXPECT_EQ(res.status, c.want);
    if (c.want == 200) {
      // The handler must have seen the whole body, not a part cut off at a limit.
      EXPECT_NE(res.body.find("body=" + std::to_string(c.size)), std::string::npos);
    }
  }
}

// The layer keeps the bare pointer, so the trace must outlive every router that holds it; the test
// declares the trace first for that reason.
Layer tag(std::string name, std::vector<std::string>* trace) {
  return [name, trace](Request& req, const Handler& next) -> asio::awaitable<Response> {
    trace->push_back(name + ">");
    auto res = co_await next(req);
    trace->push_back("<" + name);
    // Added on the way out, so the innermost layer's name comes first. add() keeps the earlier
    // values beside the new one.
    res.headers.add("x-layers", name);
    co_return res;
  };
}

TEST(Router, LayersWrapInOrderAndCoverOnlyWhatIsPresent) {
  std::vector<std::string> trace;
  Router api;
  api.get("/inside", echo("inside")).layer(tag("door", &trace));
  Router app;
  app.get("/plain", echo("plain")).nest("/api", std::move(api)).fallback(echo("fb"));
  // Each layer() call wraps what is already there, so the last one added, `drain`, is outermost.
  // `door` belongs to the nested router and runs only for its routes.
  app.layer(tag("cors", &trace)).layer(tag("drain", &trace));
  app.get("/late", echo("late"));

  auto res = call(app, "GET", "/api/inside");
  EXPECT_EQ(trace, (std::vector<std::string>{"drain>", "cors>", "door>", "<door", "<cors", "<drain"}));
  EXPECT_EQ(res.headers.get_all("x-layers"), (std::vector<std::string_view>{"door", "cors", "drain"}));

  trace.clear();
  EXPECT_EQ(call(app, "POST", "/plain").status, 405);  // a 405 passes the layers too
  EXPECT_EQ(trace, (std::vector<std::string>{"drain>", "cors>", "<cors", "<drain"}));
  trace.clear();
  call(app, "GET", "/nowhere");
  EXPECT_EQ(trace, (std::vector<std::string>{"drain>", "cors>", "<cors", "<drain"}));
  trace.clear();
  call(app, "GET", "/late");
  EXPECT_TRUE(trace.empty()) << "a route added after a layer is not wrapped by it";
}

// Extensions are looked up by type, so this type is the key that the layer and the handler share.
struct Caller {
  std::string name;
};

TEST(Router, ALayerHandsRequestScopedValuesToTheHandler) {
  Router r;
  r.get("/me", [](Request& req) -> asio::awaitable<Response> {
    auto* c = req.extensions().get<Caller>();
    co_return Response::text(200, c ? c->name : "nobody");
  });
  // Without the header the layer answers 401 itself and never calls `next`, so the handler doesn't
  // run. Otherwise the value must be inserted before `next` is awaited, or the handler would find
  // none.
  r.layer([](Request& req, const Handler& next) -> asio::awaitable<Response> {
    auto auth = req.header("authorization");
    if (!auth) co_return Response::json(401, R"({"error":"unauthenticated"})");
    // `Bearer ` is 7 characters, so `Bearer alice` leaves `alice`.
    req.extensions().insert(Caller{std::string(auth->substr(7))});
    co_return co_await next(req);
  });
  HeaderMap h;
  h.add("Authorization", "Bearer alice");
  EXPECT_EQ(call(r, "GET", "/me", "", h).body, "alice");
  EXPECT_EQ(call(r, "GET", "/me").status, 401);
}

TEST(Router, CorsAnswersOnlyTheAllowedOrigins) {
  Router r;
  r.any("/mcp", echo("mcp"));
  // In order: methods, request headers a client may send, response headers a page may read, and
  // allowed origins.
  r.layer(cors_layer({{"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"},
                      {"authorization", "content-type", "kavro-module", "mcp-session-id", "mcp-protocol-version"},
                      {"mcp-session-id", "kavro-turn", "www-authenticate"},
                      {"https://app.example", "http://127.0.0.1:5173"}}));
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  };
  const std::vector<Case> cases{
      {"https://app.example", true},
      {"http://127.0.0.1:5173", true},
      {"https://evil.example", false},
      {"https://app.example.evil.example", false},
      {"https://APP.example", false},  // compared as sent, as the MCP endpoint does
      {"null", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)"));
    HeaderMap pre;
    if (c.origin) pre.add("origin", *c.origin);
    pre.add("access-control-request-method", "POST");
    pre.add("access-control-request-headers", "mcp-session-id");
    auto res = call(r, "OPTIONS", "/mcp", "", pre);
    if (c.origin) {
      EXPECT_EQ(res.status, 200);
      // `/mcp` takes every method, so an empty body shows that the layer answered the preflight
      // itself and echo never ran.
      EXPECT_EQ(res.body, "");
    }
    EXPECT_EQ(res.headers.get("access-control-allow-origin"),
              c.allowed ? std::optional<std::string>(*c.origin) : std::nullopt);
    if (c.allowed) {
      EXPECT_EQ(res.headers.get("access-control-allow-methods"), "DELETE,GET,HEAD,OPTIONS,PATCH,POST,PUT");
      EXPECT_EQ(res.headers.get("access-control-allow-headers"),
                "authorization,content-type,kavro-module,mcp-session-id,mcp-protocol-version");
    } else {
      EXPECT_FALSE(res.headers.contains("access-control-allow-methods"));
    }
    EXPECT_FALSE(res.headers.contains("access-control-allow-credentials"));
    EXPECT_FALSE(res.headers.contains("access-control-max-age"));
    // Sent to refused origins as well, since a cache must not reuse one origin's answer for
    // another.
    EXPECT_EQ(res.headers.get("vary"), "origin, access-control-request-method, access-control-request-headers");

    HeaderMap plain;
    if (c.origin) plain.add("origin", *c.origin);
    res = call(r, "POST", "/mcp", "", plain);
    // A refused origin still gets the handler's answer; only the CORS headers are withheld, and
    // the browser then keeps the answer from the page.
    EXPECT_EQ(res.body, "mcp path=/mcp body=0");
    EXPECT_EQ(res.headers.get("access-control-allow-origin"),
              c.allowed ? std::optional<std::string>(*c.origin) : std::nullopt);
    EXPECT_EQ(res.headers.get("access-control-expose-headers"),
              c.allowed ? std::optional<std::string>("mcp-session-id,kavro-turn,www-authenticate") : std::nullopt);
  }
}

TEST(Router, DrainLayerRefusesEverythingOnceClosed) {
  auto gate = std::make_shared<DrainGate>();
  Router r = app_like();
  r.layer(drain_layer(gate));
  EXPECT_EQ(call(r, "GET", "/nowhere").status, 200);
  gate->close();
  // Once closed, the gate answers before routing: GET on `/api/app/m/children` would otherwise be
  // a 405, and `/nowhere` would reach the fallback.
  for (const char* target : {"/nowhere", "/mcp", "/api/app/m/children"}) {
    auto res = call(r, "GET", target);
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, "MCP is draining; retry on the replacement instance");
    EXPECT_EQ(res.headers.get("retry-after"), "1");
    EXPECT_EQ(res.headers.get("connection"), "close");
    EXPECT_EQ(res.headers.get("content-type"), "text/plain; charset=utf-8");
  }
  // The request let through has given its place back, and the refused ones left none behind.
  EXPECT_EQ(gate->pending(), 0u);
}

}  // namespace
}  // namespace kavro::http
