#pragma once
// Routes requests to handlers by path and method. Paths match exactly; a
// segment "{name}" captures one segment, "{*name}" the rest of the path. A
// path whose method is not routed answers 405 with an `allow` header; a path
// that matches nothing goes to the fallback (404 unless one is set).
// Routers merge, mount under a prefix, and take layers that wrap the routes
// present when the layer is added (later calls wrap outside earlier ones).

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace kavro::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// A layer gets the request and the handler it wraps.
using Layer = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

struct RouteOptions {
  // The route's buffered-body limit; inherit takes the router's (set with
  // body_limit()), else the server's default.
  BodyLimit body_limit;
  // The handler reads the body itself through Request::read_chunk() (to
  // cap and spool an upload); nothing is buffered before it runs.
  bool stream_body = false;
};

class Router {
 public:
  Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  ~Router();

  // A handler for one method ("GET", "POST", …) on `path`. Adding the same
  // method twice on one path, or a malformed path, is a programming error
  // (std::logic_error).
  Router& route(std::string_view method, std::string_view path, Handler handler, RouteOptions options = {});
  Router& get(std::string_view path, Handler h, RouteOptions o = {}) { return route("GET", path, std::move(h), o); }
  Router& post(std::string_view path, Handler h, RouteOptions o = {}) { return route("POST", path, std::move(h), o); }
  Router& put(std::string_view path, Handler h, RouteOptions o = {}) { return route("PUT", path, std::move(h), o); }
  Router& patch(std::string_view path, Handler h, RouteOptions o = {}) { return route("PATCH", path, std::move(h), o); }
  Router& del(std::string_view path, Handler h, RouteOptions o = {}) { return route("DELETE", path, std::move(h), o); }
  // Every method on `path`.
  Router& any(std::string_view path, Handler handler, RouteOptions options = {});
  // Requests that no route matches.
  Router& fallback(Handler handler, RouteOptions options = {});

  // Takes over the routes of `other` (its layers stay on its routes). The
  // fallback of `other` is taken when this router has none of its own.
  Router& merge(Router other);
  // Mounts `other` under `prefix` ("/api/files"): its routes answer below
  // the prefix and see the path without it; its fallback, if it has one,
  // takes every unmatched request below the prefix.
  Router& nest(std::string_view prefix, Router other);

  // The body limit of the routes present that set none of their own.
  Router& body_limit(BodyLimit limit);
  // Wraps every route, 405 answer and fallback present.
  Router& layer(Layer layer);

  [[nodiscard]] boost::asio::awaitable<Response> handle(Request& request) const;
  // The router as one handler (shared, cheap to copy).
  [[nodiscard]] Handler into_handler() &&;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::http
