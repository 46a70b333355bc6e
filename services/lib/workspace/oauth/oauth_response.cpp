/*
 * Writes the shared error body key by key, and sets the no-cache headers on an answer the caller
 * has already built.
 */
#include "oauth/oauth_response.hpp"

#include <string>

#include "json/writer.hpp"

namespace kavro::oauth {

http::Response oauth_error_response(int status, std::string_view error, std::string_view description) {
  std::string body;
  json::CompactWriter w(body);
  w.begin_object();
  w.key("error");
  w.string(error);
  w.key("error_description");
  w.string(description);
  w.end_object();
  // Moved only after end_object, since the writer fills `body` in place.
  return http::Response::json(status, std::move(body));
}

void add_no_store_headers(http::Response& response) {
  response.headers.set("cache-control", "no-store");
  response.headers.set("pragma", "no-cache");
}

}  // namespace kavro::oauth
