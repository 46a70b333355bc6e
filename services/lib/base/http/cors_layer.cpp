#include "http/cors_layer.hpp"

#include <memory>

#include "text/join.hpp"

namespace kavro::http {

namespace asio = boost::asio;

Layer cors_layer(CorsOptions options) {
  struct Texts {
    std::string methods, headers, expose;
  };
  auto texts = std::make_shared<const Texts>(
      Texts{text::join(options.allow_methods, ","), text::join(options.allow_headers, ","),
            text::join(options.expose_headers, ",")});
  return [texts](Request& req, const Handler& next) -> asio::awaitable<Response> {
    const bool preflight = req.method() == "OPTIONS" && req.header("origin") &&
                           req.header("access-control-request-method");
    if (preflight) {
      auto r = Response::empty(200);
      r.headers.set("access-control-allow-origin", "*");
      r.headers.set("access-control-allow-methods", texts->methods);
      r.headers.set("access-control-allow-headers", texts->headers);
      r.headers.set("vary", "origin, access-control-request-method, access-control-request-headers");
      co_return r;
    }
    auto r = co_await next(req);
    r.headers.set("access-control-allow-origin", "*");
    if (!texts->expose.empty()) r.headers.set("access-control-expose-headers", texts->expose);
    r.headers.set("vary", "origin, access-control-request-method, access-control-request-headers");
    co_return r;
  };
}

}  // namespace kavro::http
