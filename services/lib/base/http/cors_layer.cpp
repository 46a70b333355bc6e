/*
 * Builds a layer that checks the request's Origin once, against the list and then the optional
 * predicate, and uses the result on both paths. A preflight is answered here without reaching the
 * handler; other requests run first and have their response headers completed afterwards.
 */
#include "http/cors_layer.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include "text/join.hpp"

namespace kavro::http {

namespace asio = boost::asio;

namespace {

// Names the request headers the answer depends on, so a cache keeps answers for different origins
// apart.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

}  // namespace

Layer cors_layer(CorsOptions options) {
  struct Texts {
    std::string methods, headers, expose;
    std::vector<std::string> origins;
    std::function<bool(std::string_view)> also;
  };
  // Joined once and never changed, so copies of the layer can share it across requests.
  auto texts = std::make_shared<const Texts>(Texts{
      text::join(options.allow_methods, ","), text::join(options.allow_headers, ","),
      text::join(options.expose_headers, ","), std::move(options.allowed_origins), std::move(options.also_allowed)});
  return [texts](Request& req, const Handler& next) -> asio::awaitable<Response> {
    const auto origin = req.header("origin");
    std::optional<std::string> allowed;
    if (origin && (std::find(texts->origins.begin(), texts->origins.end(), *origin) != texts->origins.end() ||
                   (texts->also && texts->also(*origin)))) {
      allowed = std::string(*origin);
    }
    const bool preflight = req.method() == "OPTIONS" && origin && req.header("access-control-request-method");
    if (preflight) {
      // An origin that is not allowed gets 200 as well; the missing allow headers are what make
      // the browser refuse.
      auto r = Response::empty(200);
      if (allowed) {
        r.headers.set("access-control-allow-origin", *allowed);
        r.headers.set("access-control-allow-methods", texts->methods);
        r.headers.set("access-control-allow-headers", texts->headers);
      }
      r.headers.set("vary", std::string(kVary));
      co_return r;
    }
    auto r = co_await next(req);
    if (allowed) {
      r.headers.set("access-control-allow-origin", *allowed);
      if (!texts->expose.empty()) r.headers.set("access-control-expose-headers", texts->expose);
    }
    r.headers.set("vary", std::string(kVary));
    co_return r;
  };
}

}  // namespace kavro::http
