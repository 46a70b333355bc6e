/*
 * Fills in missing browser-protection headers once the inner handler has answered, so values the
 * handler set win over these defaults.
 */
#include "http/security_headers.hpp"

namespace kavro::http {

void add_security_headers(HeaderMap& headers, std::string_view policy, std::string_view referrer) {
  if (!headers.contains("x-content-type-options")) headers.set("x-content-type-options", "nosniff");
  if (!headers.contains("referrer-policy")) headers.set("referrer-policy", referrer);
  // The two policies are never merged: a handler's own must name frame-ancestors itself to forbid
  // framing.
  if (!headers.contains("content-security-policy")) headers.set("content-security-policy", policy);
}

// When `next` throws, nothing is added here, so an error answer built further out lacks these
// headers.
Layer security_headers_layer() {
  return [](Request& req, const Handler& next) -> boost::asio::awaitable<Response> {
    auto r = co_await next(req);
    add_security_headers(r.headers, kNoFramingPolicy);
    co_return r;
  };
}

}  // namespace kavro::http
