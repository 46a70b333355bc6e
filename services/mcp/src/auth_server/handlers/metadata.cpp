/*
 * Writes the OAuth discovery documents and mounts them as GET routes. Each route pairs a document
 * written at mount time with the function that wrote it: a plain request gets the stored text, a
 * request carrying a module's authorization state has the function run again with that module's
 * issuer and origin. The overloads taking a config forward to those taking two views, so both
 * paths produce the same layout.
 */
#include "auth_server/handlers/metadata.hpp"

#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include "auth_server/scoped_authorization.hpp"
#include "json/writer.hpp"
#include "oauth/resource.hpp"

namespace kavro::auth_server::handlers {
namespace {

void string_array(json::CompactWriter& w, std::string_view name, std::initializer_list<std::string_view> items) {
  w.key(name);
  w.begin_array();
  for (const auto item : items) w.string(item);
  w.end_array();
}

// Holds the shared pointer by value in the coroutine's frame, so the text lives until the answer
// is made; the response gets its own copy.
boost::asio::awaitable<http::Response> answer_document(std::shared_ptr<const std::string> body) {
  co_return http::Response::json(200, *body);
}

using DocumentWriter = std::string (*)(std::string_view issuer, std::string_view public_origin);

boost::asio::awaitable<http::Response> answer_scoped_document(std::string body) {
  co_return http::Response::json(200, std::move(body));
}

// The settings do not change while the process runs, so every answer of
// the service's own endpoint is the same document, written once when the
// route is mounted; a module's endpoint writes its own per request.
http::Handler document_handler(std::string body, DocumentWriter write) {
  auto shared = std::make_shared<const std::string>(std::move(body));
  return [shared, write](http::Request& request) {
    // A scoped entry whose state is null falls through to the service's own document.
    if (const auto* scoped = request.extensions().get<ScopedAuthorization>(); scoped && scoped->state) {
      // The document is written before the coroutine is created, which then owns the text and
      // needs nothing from the scoped state.
      return answer_scoped_document(write(scoped->state->issuer, scoped->state->public_origin));
    }
    return answer_document(shared);
  };
}

}  // namespace

// Members come out in the order of the calls below, so a new one has to be inserted at its place
// by name. Paths are appended to the issuer as it stands: an issuer ending in a slash would give
// `//authorize`.
std::string authorization_server_metadata(std::string_view issuer_text, std::string_view public_origin) {
  const std::string issuer(issuer_text);
  const std::string resource = oauth::mcp_resource_address(public_origin);
  std::string out;
  json::CompactWriter w(out);
  w.begin_object();
  w.key("authorization_endpoint");
  w.string(issuer + "/authorize");
  w.key("authorization_response_iss_parameter_supported");
  w.boolean(true);
  string_array(w, "code_challenge_methods_supported", {"S256"});
  string_array(w, "grant_types_supported", {"authorization_code", "refresh_token"});
  w.key("issuer");
  w.string(issuer);
  w.key("registration_endpoint");
  w.string(issuer + "/register");
  string_array(w, "response_types_supported", {"code"});
  w.key("revocation_endpoint");
  w.string(issuer + "/revoke");
  // The resource scope follows the public origin, not the issuer, and is the same address the
  // token and revocation handlers compare against.
  string_array(w, "scopes_supported", {resource, "offline_access"});
  w.key("token_endpoint");
  w.string(issuer + "/token");
  string_array(w, "token_endpoint_auth_methods_supported", {"client_secret_basic", "client_secret_post", "none"});
  w.end_object();
  return out;
}

std::string authorization_server_metadata(const OAuthConfig& config) {
  return authorization_server_metadata(config.issuer, config.public_origin);
}

// The origin is passed twice: once as the origin, once as the resource the document describes.
std::string resource_metadata_for_origin(std::string_view issuer, std::string_view public_origin) {
  return oauth::protected_resource_metadata(issuer, public_origin, public_origin);
}

std::string resource_metadata_for_origin(const OAuthConfig& config) {
  return resource_metadata_for_origin(config.issuer, config.public_origin);
}

std::string resource_metadata_for_mcp(std::string_view issuer, std::string_view public_origin) {
  return oauth::protected_resource_metadata(issuer, public_origin, oauth::mcp_resource_address(public_origin));
}

std::string resource_metadata_for_mcp(const OAuthConfig& config) {
  return resource_metadata_for_mcp(config.issuer, config.public_origin);
}

// The config is read during this call and not kept by the handlers. In each route the bare
// function name selects the overload with two views, because that is the type `DocumentWriter`
// asks for.
void add_metadata_routes(http::Router& router, std::shared_ptr<const OAuthConfig> config) {
  router.get(kAuthorizationServerMetadataPath,
             document_handler(authorization_server_metadata(*config), authorization_server_metadata));
  router.get(kProtectedResourcePath,
             document_handler(resource_metadata_for_origin(*config), resource_metadata_for_origin));
  router.get(kProtectedResourceMcpPath,
             document_handler(resource_metadata_for_mcp(*config), resource_metadata_for_mcp));
}

}  // namespace kavro::auth_server::handlers
