/*
 * Signs a client in to a protected resource with the OAuth authorization code grant and PKCE, then
 * exchanges and refreshes its tokens. start_sign_in runs discover to find the authorization
 * server, registers a client when it has no client_id, and returns a SignIn holding the URL to
 * open. The caller keeps that SignIn, passes the redirect it receives to read_callback, and gives
 * both results to exchange_code; refresh_token later works from the stored token JSON. No state is
 * kept here between calls: verifier, state, metadata and client travel in arguments and results.
 * Requests all go through send, and failed requests and checks come back as OAuthError values.
 */
#include "oauth_client/oauth_client.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "codec/base64.hpp"
#include "crypto/random_bytes.hpp"
#include "crypto/sha256.hpp"
#include "http/http_client.hpp"
#include "http/response.hpp"
#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

namespace kavro::oauth_client {

namespace asio = boost::asio;
using njson = nlohmann::json;

namespace {

constexpr std::string_view kProbeProtocolVersion = "2025-11-25";

OAuthError fail(ErrorKind kind, std::string detail = {}) { return OAuthError{kind, std::move(detail)}; }

// Strips slashes at both ends only: "/a/b/" becomes "a/b" and "/" becomes empty. The candidate
// builders read an empty result as a URL without a path and put their own slashes around anything
// else.
std::string trim_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Built outside the coroutines: g++ 12 cannot build these lists in one.
Pairs accept_json() { return {{"accept", "application/json"}}; }
// Carries no authorization header on purpose: discover wants the 401 of a protected resource,
// whose challenge may point at its metadata.
Pairs probe_headers() {
  return {{"mcp-protocol-version", std::string(kProbeProtocolVersion)},
          {"accept", "application/json, text/event-stream"}};
}
Pairs json_post_headers() { return {{"content-type", "application/json"}, {"accept", "application/json"}}; }
Pairs form_post_headers() {
  return {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}};
}

// Asks for a public client: auth method "none" means PKCE, not a secret, protects the code. The
// server may still issue a secret, which register_client then keeps. An empty scope is left out
// instead of being sent as "".
njson registration_body(const ClientConfig& client, const std::string& scope) {
  njson body = {{"client_name", client.client_name},
                {"redirect_uris", njson::array({client.redirect_uri})},
                {"grant_types", njson::array({"authorization_code", "refresh_token"})},
                {"response_types", njson::array({"code"})},
                {"token_endpoint_auth_method", "none"},
                {"application_type", "native"}};
  if (!scope.empty()) body["scope"] = scope;
  return body;
}

// The challenge, never the verifier, goes into this query, because the browser sees it.
// redirect_uri and resource must be the values code_form sends later, since the server compares
// the redirect with the one the code was issued for.
Pairs authorization_query(const ClientConfig& client, const std::string& scope, const std::string& state,
                          const std::string& challenge, const std::string& resource) {
  Pairs query{{"response_type", "code"}, {"client_id", client.client_id}, {"redirect_uri", client.redirect_uri}};
  if (!scope.empty()) query.emplace_back("scope", scope);
  query.emplace_back("state", state);
  query.emplace_back("code_challenge", challenge);
  query.emplace_back("code_challenge_method", "S256");
  query.emplace_back("resource", resource);
  return query;
}

// Repeats the redirect_uri and resource of the authorization request and reveals the verifier for
// the first time, so the server can hash it and compare it with the challenge.
Pairs code_form(const SignIn& sign_in, const Callback& callback) {
  return {{"grant_type", "authorization_code"},
          {"code", callback.code},
          {"code_verifier", sign_in.code_verifier},
          {"redirect_uri", sign_in.client.redirect_uri},
          {"resource", sign_in.metadata.resource}};
}

Pairs refresh_form(const std::string& refresh, const std::string& resource) {
  return {{"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"resource", resource}};
}

// One request; only a transport failure is an error.
asio::awaitable<Result<http::ClientResponse>> send(const Transport& transport, std::string method, std::string_view url,
                                                   std::vector<std::pair<std::string, std::string>> headers,
                                                   std::string body) {
  // An asio awaitable does not start until it is awaited, so the transport and the text behind url
  // must still be alive then. Callers hold the URL in their own coroutine frame or in metadata
  // that outlives the call.
  auto target = http::parse_http_url(url);
  if (!target) co_return std::unexpected(fail(ErrorKind::kUrlParse, target.error().message));
  http::ClientRequest request;
  request.method = std::move(method);
  request.origin = target->first;
  request.target = target->second;
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.timeout = transport.timeout;
  // 1 << 20 is 1,048,576 bytes, the limit set for each answer's body.
  request.body_limit = std::size_t{1} << 20;
  auto answer = co_await transport.http->send(request);
  if (!answer) co_return std::unexpected(fail(ErrorKind::kHttp, answer.error().message));
  co_return std::move(*answer);
}

// A JSON document at `url`, or nothing when it is not there or not JSON.
// Discovery documents name the endpoints that receive codes and secrets, so
// they come only over what may carry those.
asio::awaitable<Result<std::optional<njson>>> fetch_json(const Transport& transport, std::string url) {
  // The rule is optional: with no may_carry_secrets set, any URL is fetched. A refused URL is an
  // error and not an absent document, so it ends discovery instead of moving it on to the next
  // candidate.
  if (transport.may_carry_secrets && !transport.may_carry_secrets(url)) {
    co_return std::unexpected(fail(ErrorKind::kMetadata, "discovery document must use https: " + url));
  }
  std::string method = "GET";
  auto sending = send(transport, std::move(method), url, accept_json(), "");
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Any other status, 404 and 500 alike, counts as "not there" and lets the caller try its next
  // candidate; only transport failures and refused URLs stop the search.
  if (answer->status != 200) co_return std::optional<njson>();
  // The false argument turns exceptions off: bad JSON yields a discarded value, which the next
  // line treats as no document.
  auto parsed = njson::parse(answer->body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) co_return std::optional<njson>();
  co_return std::optional<njson>(std::move(parsed));
}

// A missing key, a value of another type and an empty string all give "", so callers test for
// empty alone and a malformed field never throws.
std::string text_of(const njson& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps "not stated" apart from "stated but empty": a missing or non-array value gives nullopt, an
// array gives a list without its non-string items. ["S256", 5] gives {"S256"}, and [5] gives an
// empty list.
std::optional<std::vector<std::string>> texts_of(const njson& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// An absent list contains nothing. Callers for whom absence means something else must test for it
// first, as start_sign_in_with does.
bool lists(const std::optional<std::vector<std::string>>& list, std::string_view value) {
  return list && std::find(list->begin(), list->end(), value) != list->end();
}

// The resource_metadata pointer of a WWW-Authenticate challenge.
std::optional<std::string> resource_metadata_pointer(std::string_view challenge) {
  // The key is matched as plain text anywhere in the challenge, with its case as written here. A
  // quoted value runs to the next quote, and one that is never closed gives no pointer.
  constexpr std::string_view kKey = "resource_metadata=";
  const auto at = challenge.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = challenge.substr(at + kKey.size());
  if (!rest.empty() && rest.front() == '"') {
    rest.remove_prefix(1);
    const auto end = rest.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, end));
  }
  // An unquoted value ends at the first comma or space. With neither, end is npos and substr takes
  // the rest of the text.
  const auto end = rest.find_first_of(", ");
  return std::string(rest.substr(0, end));
}

// From most to least specific. For the path "/mcp" the well-known segment is first inserted before
// the path, then appended after it, and last tried at the bare origin; without a path only the
// origin form remains.
std::vector<std::string> resource_metadata_candidates(const url::Url& resource) {
  const auto origin = resource.origin();
  const auto path = trim_slashes(resource.path);
  std::vector<std::string> out;
  if (!path.empty()) {
    out.push_back(origin + "/.well-known/oauth-protected-resource/" + path);
    out.push_back(origin + "/" + path + "/.well-known/oauth-protected-resource");
  }
  out.push_back(origin + "/.well-known/oauth-protected-resource");
  return out;
}

// Order matters, as server_metadata takes the first usable document. An issuer with the path "/t1"
// is tried with OAuth metadata before the path, OpenID configuration before it, OpenID
// configuration after it, and finally OAuth metadata at the origin.
std::vector<std::string> server_metadata_candidates(const url::Url& issuer) {
  const auto origin = issuer.origin();
  const auto path = trim_slashes(issuer.path);
  if (path.empty()) {
    return {origin + "/.well-known/oauth-authorization-server", origin + "/.well-known/openid-configuration"};
  }
  return {
      origin + "/.well-known/oauth-authorization-server/" + path, origin + "/.well-known/openid-configuration/" + path,
      origin + "/" + path + "/.well-known/openid-configuration", origin + "/.well-known/oauth-authorization-server"};
}

// Ignores trailing slashes only, so "/mcp/" matches "/mcp". Case, default ports and escapes are
// compared as written.
bool same_resource(std::string_view a, std::string_view b) {
  while (!a.empty() && a.back() == '/') a.remove_suffix(1);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return a == b;
}

// Missing fields become empty texts, and judging them is left to the callers. The two method lists
// stay optional because an absent list and an empty one lead to different choices later; resource
// is filled in by discover, not here.
ServerMetadata metadata_of(const njson& document) {
  ServerMetadata m;
  m.issuer = text_of(document, "issuer");
  m.authorization_endpoint = text_of(document, "authorization_endpoint");
  m.token_endpoint = text_of(document, "token_endpoint");
  m.registration_endpoint = text_of(document, "registration_endpoint");
  m.scopes_supported = texts_of(document, "scopes_supported").value_or(std::vector<std::string>{});
  m.code_challenge_methods = texts_of(document, "code_challenge_methods_supported");
  m.token_endpoint_auth_methods = texts_of(document, "token_endpoint_auth_methods_supported");
  const auto iss = document.find("authorization_response_iss_parameter_supported");
  // Only a JSON true counts; the string "true" does not. When set, exchange_code refuses a
  // callback without an iss.
  m.iss_parameter_supported = iss != document.end() && iss->is_boolean() && iss->get<bool>();
  return m;
}

asio::awaitable<Result<std::optional<ServerMetadata>>> server_metadata(const Transport& transport,
                                                                       const url::Url& issuer) {
  for (const auto& candidate : server_metadata_candidates(issuer)) {
    auto document = co_await fetch_json(transport, candidate);
    if (!document) co_return std::unexpected(std::move(document.error()));
    if (!*document) continue;
    auto m = metadata_of(**document);
    // A document lacking either endpoint cannot serve a code sign-in, so it is passed over like a
    // missing one and the search goes on.
    if (m.authorization_endpoint.empty() || m.token_endpoint.empty()) continue;
    co_return std::optional<ServerMetadata>(std::move(m));
  }
  co_return std::optional<ServerMetadata>();
}

// Endpoints that will receive codes, tokens or secrets must meet the rule.
Result<ServerMetadata> checked(const Transport& transport, ServerMetadata m) {
  // Without a rule the metadata passes unchanged. An empty registration endpoint is skipped below,
  // since a server need not offer registration.
  if (!transport.may_carry_secrets) return m;
  for (const auto* endpoint : {&m.token_endpoint, &m.registration_endpoint}) {
    if (!endpoint->empty() && !transport.may_carry_secrets(*endpoint)) {
      return std::unexpected(fail(ErrorKind::kMetadata, "endpoint must use https: " + *endpoint));
    }
  }
  return m;
}

std::string random_text(std::size_t bytes) { return codec::base64url_encode(crypto::random_bytes(bytes)); }

// Client authentication at the token endpoint: Basic unless the server
// takes only client_secret_post; a client without a secret names itself.
void authenticate(const ServerMetadata& metadata, const ClientConfig& client,
                  std::vector<std::pair<std::string, std::string>>& form,
                  std::vector<std::pair<std::string, std::string>>& headers) {
  // An empty secret is treated like none: a public client puts its client_id in the form and sends
  // no authorization header. Call this before form_body, because it may add to the form as well as
  // the headers.
  if (!client.client_secret || client.client_secret->empty()) {
    form.emplace_back("client_id", client.client_id);
    return;
  }
  // The form is used only when the server lists client_secret_post and not client_secret_basic.
  // With both listed, or no list at all, post is false and Basic is used.
  const bool post = lists(metadata.token_endpoint_auth_methods, "client_secret_post") &&
                    !lists(metadata.token_endpoint_auth_methods, "client_secret_basic");
  if (post) {
    form.emplace_back("client_id", client.client_id);
    form.emplace_back("client_secret", *client.client_secret);
    return;
  }
  // Both halves are form-encoded before they are joined, as RFC 6749 requires for Basic. The
  // client id "a:b" becomes "a%3Ab", so the one literal colon still separates id from secret.
  std::string user;
  std::string password;
  url::append_form_urlencoded(user, client.client_id);
  url::append_form_urlencoded(password, *client.client_secret);
  headers.emplace_back("authorization", "Basic " + codec::base64_encode(user + ":" + password));
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& form) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  // The pairs are views into form, so the loop must bind by reference; views of a copied element
  // would dangle after each turn.
  for (const auto& [k, v] : form) pairs.emplace_back(k, v);
  return url::serialize_form_urlencoded(pairs);
}

// A token endpoint's answer: the token response, or an OAuth error of `kind`.
Result<njson> token_answer(const http::ClientResponse& answer, ErrorKind kind) {
  // Parsed before the status is looked at, since an error answer may carry JSON too. A body that
  // is not JSON gives a discarded value, which is neither a token nor an object.
  auto parsed = njson::parse(answer.body, nullptr, false);
  if (answer.status >= 200 && answer.status < 300) {
    if (!parsed.is_discarded() && is_token_response(parsed)) return parsed;
    return std::unexpected(fail(kind, "the token endpoint sent no token response"));
  }
  std::string error = parsed.is_object() ? text_of(parsed, "error") : std::string();
  const std::string description = parsed.is_object() ? text_of(parsed, "error_description") : std::string();
  // Only a refresh singles out invalid_grant: the server no longer accepts this refresh token, so
  // the caller can tell that from a failure worth retrying. In a code exchange the same error
  // keeps the general kind.
  if (kind == ErrorKind::kTokenRefreshFailed && error == "invalid_grant") {
    return std::unexpected(fail(ErrorKind::kRefreshTokenRejected, description.empty() ? error : description));
  }
  // With no OAuth error in the body the status stands in, as in "HTTP 502 Bad Gateway". Otherwise
  // the detail reads "invalid_client: unknown client", or just the error when no description came.
  if (error.empty())
    error = fmt::format("HTTP {} {}", answer.status, http::reason_phrase(static_cast<int>(answer.status)));
  return std::unexpected(fail(kind, description.empty() ? error : error + ": " + description));
}

// Builds the space-separated form of a scope parameter: {"a", "b"} gives "a b". An empty list
// gives "", which the callers take as no scope to send.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out.push_back(' ');
    out += s;
  }
  return out;
}

}  // namespace

// The kinds whose message is complete, kAuthorizationRequired and kPkceUnsupported, leave detail
// out.
std::string OAuthError::text() const {
  switch (kind) {
    case ErrorKind::kAuthorizationRequired:
      return "OAuth authorization required";
    case ErrorKind::kAuthorizationFailed:
      return "OAuth authorization failed: " + detail;
    case ErrorKind::kTokenExchangeFailed:
      return "OAuth token exchange failed: " + detail;
    case ErrorKind::kTokenRefreshFailed:
      return "OAuth token refresh failed: " + detail;
    case ErrorKind::kRefreshTokenRejected:
      return "OAuth refresh token was rejected: " + detail;
    case ErrorKind::kHttp:
      return "HTTP error: " + detail;
    case ErrorKind::kMetadata:
      return "Metadata error: " + detail;
    case ErrorKind::kPkceUnsupported:
      return "Authorization server does not support the required PKCE code challenge method (S256)";
    case ErrorKind::kUrlParse:
      return "URL parse error: " + detail;
    case ErrorKind::kInternal:
      return "Internal error: " + detail;
    case ErrorKind::kRegistrationFailed:
      return "Registration failed: " + detail;
    case ErrorKind::kIssuerMismatch:
      return "Authorization server issuer mismatch: " + detail;
    case ErrorKind::kIssuerMissing:
      return "Authorization server response missing required issuer: " + detail;
  }
  // Reached only by a kind value outside the cases above.
  return detail;
}

// Checks the two fields RFC 6749 requires, by type only; neither the token_type's value nor an
// expiry is looked at.
bool is_token_response(const njson& token) {
  return token.is_object() && token.contains("access_token") && token["access_token"].is_string() &&
         token.contains("token_type") && token["token_type"].is_string();
}

// Hashes the verifier's text as sent, not the random bytes behind it, and encodes the 32 raw
// digest bytes rather than their hex form. The server repeats this on the code_verifier it
// receives.
std::string s256_challenge(std::string_view verifier) {
  const auto digest = crypto::sha256(verifier);
  return codec::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Works in two stages: the resource's metadata names an issuer, then the issuer's metadata names
// the endpoints. Each stage falls back when nothing is found, but a transport failure or a
// contradicting document ends the whole discovery.
asio::awaitable<Result<ServerMetadata>> discover(const Transport& transport, std::string resource_url) {
  const auto resource = url::parse(resource_url);
  if (!resource || !resource->host) co_return std::unexpected(fail(ErrorKind::kUrlParse, "not an absolute URL"));

  // The resource's own pointer first, then the well-known places.
  std::vector<std::string> candidates;
  std::string get = "GET";
  auto probing = send(transport, std::move(get), resource_url, probe_headers(), "");
  auto probe = co_await std::move(probing);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  // The challenge is read only from a 401. Any other status is no error here; discovery just goes
  // on with the well-known places.
  if (probe->status == 401) {
    if (auto pointer = resource_metadata_pointer(probe->header("www-authenticate"))) candidates.push_back(*pointer);
  }
  for (auto& c : resource_metadata_candidates(*resource)) {
    // The pointer often names one of the well-known places, and skipping the repeat saves a second
    // fetch of the same URL.
    if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(std::move(c));
  }
  std::optional<std::string> issuer;
  // The resource indicator sent with the later requests: the URL as given, unless a metadata
  // document spells it differently, for example with a trailing slash.
  std::string indicator = resource_url;
  for (const auto& candidate : candidates) {
    auto document = co_await fetch_json(transport, candidate);
    if (!document) co_return std::unexpected(std::move(document.error()));
    if (!*document) continue;
    const auto described = text_of(**document, "resource");
    // A mismatch is final and does not fall through to the next candidate: following the servers
    // of another resource could send this sign-in to the wrong place. A document without a
    // resource field is accepted.
    if (!described.empty() && !same_resource(described, resource_url)) {
      co_return std::unexpected(fail(ErrorKind::kMetadata, "protected resource metadata describes another resource"));
    }
    if (!described.empty()) indicator = described;
    const auto servers = texts_of(**document, "authorization_servers");
    // The first server listed is used. A document that lists none leaves the issuer unset and the
    // search continues, though its spelling of the resource is kept.
    if (servers && !servers->empty()) {
      issuer = servers->front();
      break;
    }
  }

  std::optional<ServerMetadata> found;
  if (issuer) {
    const auto parsed = url::parse(*issuer);
    if (!parsed || !parsed->host)
      co_return std::unexpected(fail(ErrorKind::kUrlParse, "authorization server " + *issuer));
    auto m = co_await server_metadata(transport, *parsed);
    if (!m) co_return std::unexpected(std::move(m.error()));
    found = std::move(*m);
  } else {
    // With no issuer named, the resource URL itself is tried as the issuer, path included.
    auto m = co_await server_metadata(transport, *resource);
    if (!m) co_return std::unexpected(std::move(m.error()));
    found = std::move(*m);
  }
  if (!found) {
    // No metadata anywhere: the endpoints of the resource's origin.
    ServerMetadata derived;
    const auto origin = resource->origin();
    derived.issuer = origin;
    derived.authorization_endpoint = origin + "/authorize";
    derived.token_endpoint = origin + "/token";
    derived.registration_endpoint = origin + "/register";
    found = std::move(derived);
  }
  // Set last because neither metadata_of nor the derived endpoints fill it. The derived endpoints
  // also go through checked, so an origin the rule refuses fails here.
  found->resource = indicator;
  co_return checked(transport, std::move(*found));
}

// Takes the client by value and returns it with the issued client_id, so name, redirect and scopes
// carry over unchanged.
asio::awaitable<Result<ClientConfig>> register_client(const Transport& transport, const ServerMetadata& metadata,
                                                      ClientConfig client) {
  if (metadata.registration_endpoint.empty()) {
    co_return std::unexpected(fail(ErrorKind::kRegistrationFailed, "the server offers no registration"));
  }
  const njson body = registration_body(client, join(client.scopes));
  std::string post = "POST";
  auto sending = send(transport, std::move(post), metadata.registration_endpoint, json_post_headers(), body.dump());
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const auto parsed = njson::parse(answer->body, nullptr, false);
  // A success status is not enough: without a non-empty client_id the registration is unusable.
  // The error reports only the status, even when that was a 2xx.
  if (answer->status < 200 || answer->status >= 300 || !parsed.is_object() || text_of(parsed, "client_id").empty()) {
    co_return std::unexpected(
        fail(ErrorKind::kRegistrationFailed,
             fmt::format("HTTP {} {}", answer->status, http::reason_phrase(static_cast<int>(answer->status)))));
  }
  client.client_id = text_of(parsed, "client_id");
  // When the answer holds no secret, any secret already in the client stays.
  if (auto secret = text_of(parsed, "client_secret"); !secret.empty()) client.client_secret = std::move(secret);
  co_return client;
}

// The entry for callers that already hold metadata. The returned SignIn must be kept until the
// callback arrives, as its state and code_verifier exist nowhere else and exchange_code needs
// both.
asio::awaitable<Result<SignIn>> start_sign_in_with(const Transport& transport, ServerMetadata metadata,
                                                   ClientConfig client) {
  // Comes before registration, so no client is registered with a server that cannot be used. An
  // absent list is let through, as servers may not state it; a list without S256, even an empty
  // one, is refused.
  if (metadata.code_challenge_methods && !lists(metadata.code_challenge_methods, "S256")) {
    co_return std::unexpected(fail(ErrorKind::kPkceUnsupported));
  }
  if (client.client_id.empty()) {
    auto registered = co_await register_client(transport, metadata, std::move(client));
    if (!registered) co_return std::unexpected(std::move(registered.error()));
    client = std::move(*registered);
  }
  SignIn sign_in;
  // The verifier and state are drawn separately, from 32 and 24 random bytes. They must stay
  // unrelated, because the state travels in the browser's URL while the verifier stays here until
  // the exchange.
  sign_in.code_verifier = random_text(32);
  sign_in.state = random_text(24);
  auto endpoint = url::parse(metadata.authorization_endpoint);
  if (!endpoint) co_return std::unexpected(fail(ErrorKind::kUrlParse, "authorization endpoint"));
  const Pairs query = authorization_query(client, join(client.scopes), sign_in.state,
                                          s256_challenge(sign_in.code_verifier), metadata.resource);
  std::string href = metadata.authorization_endpoint;
  // Keeps a query the endpoint already has: "/authorize" gets "?", "/authorize?x=1" gets "&", and
  // "/authorize?" gets nothing, since its question mark is already there.
  href += endpoint->query ? (endpoint->query->empty() ? "" : "&") : "?";
  href += form_body(query);
  sign_in.authorization_url = std::move(href);
  // The moves come last because the query above still reads metadata.resource and the client.
  sign_in.metadata = std::move(metadata);
  sign_in.client = std::move(client);
  co_return sign_in;
}

asio::awaitable<Result<SignIn>> start_sign_in(const Transport& transport, std::string resource_url,
                                              ClientConfig client) {
  auto metadata = co_await discover(transport, std::move(resource_url));
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));
  auto starting = start_sign_in_with(transport, std::move(*metadata), std::move(client));
  co_return co_await std::move(starting);
}

// Only extracts values; comparing state and issuer with the sign-in is left to exchange_code. iss
// stays unset when absent, which differs there from an empty one.
Result<Callback> read_callback(std::string_view callback_url) {
  const auto parsed = url::parse(callback_url);
  if (!parsed) return std::unexpected(fail(ErrorKind::kUrlParse, "the callback is not a URL"));
  Callback callback;
  bool has_code = false;
  bool has_state = false;
  // Unknown keys are ignored, and a repeated key keeps its last value. A URL without a query
  // yields no pairs and fails below for want of a code.
  for (auto& [key, value] : url::parse_form_urlencoded(parsed->query.value_or(""))) {
    if (key == "code") {
      callback.code = std::move(value);
      has_code = true;
    } else if (key == "state") {
      callback.state = std::move(value);
      has_state = true;
    } else if (key == "iss") {
      callback.iss = std::move(value);
    }
  }
  if (!has_code) return std::unexpected(fail(ErrorKind::kAuthorizationFailed, "Authorization callback missing code"));
  if (!has_state) return std::unexpected(fail(ErrorKind::kAuthorizationFailed, "Authorization callback missing state"));
  return callback;
}

asio::awaitable<Result<njson>> exchange_code(const Transport& transport, const SignIn& sign_in,
                                             const Callback& callback) {
  // The checks run before any request, so a code from a foreign or mixed-up callback never reaches
  // the token endpoint. The state ties the callback to this one sign-in.
  if (callback.state != sign_in.state) {
    co_return std::unexpected(fail(ErrorKind::kAuthorizationFailed, "the state does not match the sign-in"));
  }
  const auto& issuer = sign_in.metadata.issuer;
  // An iss that is present must match exactly, even when the server never announced that it sends
  // one.
  if (callback.iss && *callback.iss != issuer) {
    co_return std::unexpected(
        fail(ErrorKind::kIssuerMismatch, fmt::format("expected {}, received {}", issuer, *callback.iss)));
  }
  if (!callback.iss && sign_in.metadata.iss_parameter_supported) {
    co_return std::unexpected(fail(ErrorKind::kIssuerMissing, "expected " + issuer));
  }
  Pairs form = code_form(sign_in, callback);
  Pairs headers = form_post_headers();
  authenticate(sign_in.metadata, sign_in.client, form, headers);
  std::string post = "POST";
  auto sending = send(transport, std::move(post), sign_in.metadata.token_endpoint, std::move(headers), form_body(form));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return token_answer(*answer, ErrorKind::kTokenExchangeFailed);
}

// Returns a full replacement for the stored token. Without a usable refresh token no request is
// made and kAuthorizationRequired tells the caller to sign in again.
asio::awaitable<Result<njson>> refresh_token(const Transport& transport, const ServerMetadata& metadata,
                                             const ClientConfig& client, const njson& token) {
  const auto refresh = token.is_object() ? text_of(token, "refresh_token") : std::string();
  if (refresh.empty()) co_return std::unexpected(fail(ErrorKind::kAuthorizationRequired));
  Pairs form = refresh_form(refresh, metadata.resource);
  // Exactly the granted scope: a refresh may not ask for a scope the grant
  // lacks (RFC 6749 section 6), so offline_access is never added here.
  if (const std::string scope = text_of(token, "scope"); !scope.empty()) form.emplace_back("scope", scope);
  Pairs headers = form_post_headers();
  authenticate(metadata, client, form, headers);
  std::string post = "POST";
  auto sending = send(transport, std::move(post), metadata.token_endpoint, std::move(headers), form_body(form));
  auto answer = co_await std::move(sending);
  // Wraps the transport error so it still reads as a refresh failure: "OAuth token refresh failed:
  // HTTP error: ...". It never becomes kRefreshTokenRejected, since the server gave no verdict on
  // the token.
  if (!answer) co_return std::unexpected(fail(ErrorKind::kTokenRefreshFailed, answer.error().text()));
  auto renewed = token_answer(*answer, ErrorKind::kTokenRefreshFailed);
  if (!renewed) co_return std::unexpected(std::move(renewed.error()));
  // A server may omit the refresh token when the old one stays valid. Carrying it over matters
  // because the caller stores this result, and the next refresh would otherwise end in
  // kAuthorizationRequired.
  if (!renewed->contains("refresh_token")) (*renewed)["refresh_token"] = refresh;
  co_return std::move(*renewed);
}

}  // namespace kavro::oauth_client
