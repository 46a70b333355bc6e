/*
 * Builds the 503 OAuth error for an unavailable backend and adds a retry-after header that tells
 * the client how long to wait.
 */
#include "auth_server/handlers/unavailable.hpp"

#include "http/retry_after.hpp"
#include "oauth/oauth_response.hpp"

namespace kavro::auth_server::handlers {

http::Response temporarily_unavailable_response() {
  auto response = oauth::oauth_error_response(503, "temporarily_unavailable", kUnavailableText);
  response.headers.set("retry-after", http::kDefaultRetryAfter);
  return response;
}

}  // namespace kavro::auth_server::handlers
