#pragma once
// The OAuth 2 client side of a protected MCP server: authorization-server
// discovery (protected-resource metadata, then authorization-server and
// OpenID metadata, then endpoints derived from the origin), dynamic client
// registration, the authorization URL with PKCE S256 and a resource
// indicator, the callback with its state and issuer checks, the code
// exchange and the refresh grant with HTTP Basic or form-body client
// authentication. Every request goes through the HTTP client the caller
// hands over (the outbound one, with its destination check); no redirect is
// followed and nothing is kept between calls.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace kavro::http {
class HttpClient;
}

namespace kavro::oauth_client {

enum class ErrorKind {
  kAuthorizationRequired,
  kAuthorizationFailed,
  kTokenExchangeFailed,
  kTokenRefreshFailed,
  kRefreshTokenRejected,
  kHttp,
  kMetadata,
  kPkceUnsupported,
  kUrlParse,
  kInternal,
  kRegistrationFailed,
  kIssuerMismatch,
  kIssuerMissing,
};

struct OAuthError {
  ErrorKind kind;
  std::string detail;
  // "OAuth token refresh failed: {detail}" and the like.
  [[nodiscard]] std::string text() const;
};

template <class T>
using Result = std::expected<T, OAuthError>;

// How requests travel: the client, each request's time limit, and the rule
// an endpoint that will receive a code, a token or a client secret must
// meet (for example https only), which the discovery documents naming those
// endpoints meet too; unset allows every endpoint.
struct Transport {
  std::shared_ptr<http::HttpClient> http;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::function<bool(std::string_view url)> may_carry_secrets;
};

struct ServerMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string registration_endpoint;
  std::vector<std::string> scopes_supported;
  std::optional<std::vector<std::string>> code_challenge_methods;
  std::optional<std::vector<std::string>> token_endpoint_auth_methods;
  bool iss_parameter_supported = false;
  // The resource indicator sent with authorization and token requests.
  std::string resource;
};

// Finds the authorization server of the protected resource `resource_url`.
// A transport failure (a refused destination included) fails discovery; a
// document that is not there moves on to the next candidate.
[[nodiscard]] boost::asio::awaitable<Result<ServerMetadata>> discover(const Transport& transport,
                                                                      std::string resource_url);

struct ClientConfig {
  std::string client_id;  // empty: register one
  std::optional<std::string> client_secret;
  std::string redirect_uri;
  std::vector<std::string> scopes;
  std::string client_name;  // sent when registering
};

// RFC 7591 registration: the answer's client_id (and client_secret) set in `client`.
[[nodiscard]] boost::asio::awaitable<Result<ClientConfig>> register_client(const Transport& transport,
                                                                           const ServerMetadata& metadata,
                                                                           ClientConfig client);

// A started sign-in: everything the code exchange needs.
struct SignIn {
  ServerMetadata metadata;
  ClientConfig client;
  std::string code_verifier;
  std::string state;
  std::string authorization_url;
};

// Discovery, registration when the client has no id, then the
// authorization URL. Discovery's failures keep their kinds; a server that
// lists challenge methods without S256 fails with kPkceUnsupported.
[[nodiscard]] boost::asio::awaitable<Result<SignIn>> start_sign_in(const Transport& transport, std::string resource_url,
                                                                   ClientConfig client);
// Discovery done: the registration (when needed) and the URL.
[[nodiscard]] boost::asio::awaitable<Result<SignIn>> start_sign_in_with(const Transport& transport,
                                                                        ServerMetadata metadata, ClientConfig client);

struct Callback {
  std::string code;
  std::string state;
  std::optional<std::string> iss;
};

// The redirected URL's code, state and iss (the last of each counts).
[[nodiscard]] Result<Callback> read_callback(std::string_view callback_url);

// The state and issuer checks, then the code exchange: the token response.
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>> exchange_code(const Transport& transport,
                                                                           const SignIn& sign_in,
                                                                           const Callback& callback);

// The refresh grant for `token` (a token response with a refresh_token):
// the new token response, keeping the old refresh token when the server
// sends none. "invalid_grant" is kRefreshTokenRejected.
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>> refresh_token(const Transport& transport,
                                                                           const ServerMetadata& metadata,
                                                                           const ClientConfig& client,
                                                                           const nlohmann::json& token);

// A token response: an object with text access_token and token_type.
[[nodiscard]] bool is_token_response(const nlohmann::json& token);

// The code verifier's S256 challenge (RFC 7636).
[[nodiscard]] std::string s256_challenge(std::string_view verifier);

}  // namespace kavro::oauth_client
