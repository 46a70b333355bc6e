/*
 * Fills in a missing retry-after on a 503 once the wrapped handler has answered; a value already
 * set stays.
 */
#include "http/retry_after.hpp"

namespace kavro::http {

Layer retry_after_layer() {
  return [](Request& req, const Handler& next) -> boost::asio::awaitable<Response> {
    auto r = co_await next(req);
    if (r.status == 503 && !r.headers.contains("retry-after")) r.headers.set("retry-after", kDefaultRetryAfter);
    co_return r;
  };
}

}  // namespace kavro::http
