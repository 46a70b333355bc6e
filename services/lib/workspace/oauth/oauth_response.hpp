#pragma once
// The answers the OAuth endpoints share: the JSON error body with `error`
// and `error_description`, and the headers that keep token answers out of
// caches.

#include <string_view>

#include "http/response.hpp"

namespace kavro::oauth {

// `status` with content-type application/json and
// {"error":…,"error_description":…}.
[[nodiscard]] http::Response oauth_error_response(int status, std::string_view error, std::string_view description);

// cache-control: no-store and pragma: no-cache, replacing earlier values.
void add_no_store_headers(http::Response& response);

}  // namespace kavro::oauth
