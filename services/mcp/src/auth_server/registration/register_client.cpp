/*
 * Turns a JSON registration request into a client id that is itself the sealed record of the
 * client. The body is parsed into optional fields, checked in a fixed order, sealed with the
 * Registrar's key and answered as JSON; each refusal goes through one helper that logs the reason
 * and answers 400. The route holds a Registrar built at mounting, but a request that carries a
 * module-scoped state is served with that module's issuer, key and allowlist.
 */
#include "auth_server/registration/register_client.hpp"

#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include "auth_server/scoped_authorization.hpp"
#include "crypto/sha256.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "log/logger.hpp"
#include "oauth/engine_client.hpp"
#include "oauth/oauth_response.hpp"
#include "oauth/random_token.hpp"
#include "oauth/request_rules.hpp"
#include "sealing/registered_client.hpp"

namespace kavro::auth_server::registration {
namespace {

constexpr std::string_view kRegistrationTarget = "kavro_mcp::auth_server::registration";
constexpr std::string_view kMalformed = "malformed registration metadata";

// The fields stay optional so that register_client can tell an absent one from a given one and
// choose its default.
struct RegisterRequest {
  std::optional<std::string> client_name;
  std::optional<std::vector<std::string>> redirect_uris;
  std::optional<std::vector<std::string>> grant_types;
  std::optional<std::vector<std::string>> response_types;
  std::optional<std::string> token_endpoint_auth_method;
};

// Null counts as absent; any other type than the expected one fails.
bool read_text(const json::Value* v, std::optional<std::string>& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

// out is set only once every item has proved to be a string, so a mixed array fails without a
// partial result. An empty array gives an empty list where an absent one gives nothing;
// register_client treats the two alike.
bool read_texts(const json::Value* v, std::optional<std::vector<std::string>>& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  std::vector<std::string> texts;
  texts.reserve(v->items().size());
  for (const auto& item : v->items()) {
    if (!item.is_string()) return false;
    texts.push_back(item.as_string());
  }
  out = std::move(texts);
  return true;
}

// Unknown members are ignored; a repeated one is refused by the reader.
std::optional<RegisterRequest> read_request(std::string_view body) {
  auto doc = json::read(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  RegisterRequest r;
  if (!read_text(doc->find("client_name"), r.client_name) || !read_texts(doc->find("redirect_uris"), r.redirect_uris) ||
      !read_texts(doc->find("grant_types"), r.grant_types) ||
      !read_texts(doc->find("response_types"), r.response_types) ||
      !read_text(doc->find("token_endpoint_auth_method"), r.token_endpoint_auth_method)) {
    return std::nullopt;
  }
  return r;
}

// A successful answer can carry the client secret, so no cache may keep it.
http::Response with_no_store(http::Response response) {
  response.headers.set("cache-control", "no-store");
  return response;
}

// The same reason goes to the log and to the client, so it has to be fit for both.
http::Response refuse(std::string_view reason) {
  log::warn(kRegistrationTarget, "OAuth registration rejected", {{"reason", std::string(reason)}});
  return with_no_store(oauth::oauth_error_response(400, "invalid_client_metadata", reason));
}

void string_array(json::CompactWriter& w, std::string_view name, const std::vector<std::string>& items) {
  w.key(name);
  w.begin_array();
  for (const auto& item : items) w.string(item);
  w.end_array();
}

// The registrar pointer is taken by value, so the coroutine frame shares its ownership. The
// request is only referenced and must outlive the answer.
boost::asio::awaitable<http::Response> answer_registration(std::shared_ptr<const Registrar> registrar,
                                                           http::Request& request) {
  // A module's endpoint seals its registrations for its own issuer.
  if (const auto* scoped = request.extensions().get<ScopedAuthorization>(); scoped && scoped->state) {
    const auto& state = *scoped->state;
    co_return register_client(Registrar{state.issuer, state.registration_key, state.redirect_allowed_hosts},
                              request.body());
  }
  // A scoped entry whose state is null also ends up here, with the registrar the route was mounted
  // with.
  co_return register_client(*registrar, request.body());
}

}  // namespace

// The key is derived from the client secret, so changing that secret also changes the key that
// registrations are sealed with.
Registrar make_registrar(const OAuthConfig& config) {
  return Registrar{config.issuer, sealing::registration_key(config.client_secret), config.redirect_allowed_hosts};
}

// The checks return at the first failure, so their order decides which reason a request with
// several faults gets. Sealing comes after all of them, and a refused request never receives an
// id.
http::Response register_client(const Registrar& registrar, std::string_view body) {
  auto request = read_request(body);
  if (!request) return refuse(kMalformed);

  // Dynamic client registration defines client_secret_basic as the default, so a client that
  // leaves the method out is confidential and gets a secret.
  std::string method = request->token_endpoint_auth_method.value_or("client_secret_basic");
  if (method != "none" && method != "client_secret_post" && method != "client_secret_basic") {
    return refuse("unsupported token_endpoint_auth_method");
  }

  std::vector<std::string> redirect_uris;
  // value_or returns a copy, so moving its items leaves the request intact. Empty texts are
  // dropped: a list of "" and one address registers the address, while a list of "" alone is
  // refused below.
  for (auto& uri : request->redirect_uris.value_or(std::vector<std::string>{})) {
    if (!uri.empty()) redirect_uris.push_back(std::move(uri));
  }
  if (redirect_uris.empty()) return refuse("redirect_uris is required");

  for (const auto& grant : request->grant_types.value_or(std::vector<std::string>{})) {
    if (grant != "authorization_code" && grant != "refresh_token") return refuse("unsupported grant_type");
  }
  for (const auto& type : request->response_types.value_or(std::vector<std::string>{})) {
    if (type != "code") return refuse("unsupported response_type");
  }
  // Only http(s) addresses pass, so a script, data, file or other scheme
  // never becomes a client's redirect.
  for (const auto& uri : redirect_uris) {
    // One refused address refuses the whole registration; the others are not registered without
    // it.
    if (!oauth::redirect_host_allowed(uri, registrar.redirect_allowed_hosts)) return refuse("invalid redirect_uri");
  }
  // The view points into the request, whose client_name is only copied further down, so it stays
  // valid for the check.
  const std::optional<std::string_view> name =
      request->client_name ? std::optional<std::string_view>(*request->client_name) : std::nullopt;
  // Only the verdict matters here: the module found is not used, and the error text becomes the
  // reason for the refusal.
  if (auto engine = oauth::engine_client_module(name); !engine) return refuse(engine.error());

  std::optional<std::string> secret;
  sealing::RegisteredClient record{registrar.issuer, redirect_uris, request->client_name, std::nullopt};
  if (method != "none") {
    secret = oauth::random_prefixed_token("client");
    // The method is sealed beside the digest, so the id also records how this client chose to
    // authenticate. A client with the method none keeps token_auth empty and gets no secret.
    record.token_auth = sealing::RegisteredTokenAuth{method, crypto::sha256(*secret)};
  }
  const std::string client_id = sealing::seal_registered_client(registrar.key, record);

  std::string out;
  json::CompactWriter w(out);
  w.begin_object();
  w.key("client_id");
  w.string(client_id);
  w.key("token_endpoint_auth_method");
  w.string(method);
  if (secret) {
    w.key("client_secret");
    w.string(*secret);
    w.key("client_secret_expires_at");
    // In a registration answer, 0 means that the secret does not expire.
    w.u64(0);
  }
  string_array(w, "redirect_uris", redirect_uris);
  // Grants and response types are stated as fixed lists, not echoed: a client that asked for
  // authorization_code alone still reads both grants.
  string_array(w, "grant_types", {"authorization_code", "refresh_token"});
  string_array(w, "response_types", {"code"});
  if (request->client_name) {
    w.key("client_name");
    w.string(*request->client_name);
  }
  w.end_object();
  return with_no_store(http::Response::json(201, std::move(out)));
}

void add_registration_route(http::Router& router, const OAuthConfig& config) {
  // Built once at mounting and shared by the requests, so the route keeps no reference to config.
  auto registrar = std::make_shared<const Registrar>(make_registrar(config));
  router.post("/register", [registrar](http::Request& request) { return answer_registration(registrar, request); });
}

}  // namespace kavro::auth_server::registration
