/*
 * Works out which module a redirect address names, finds the credential module of an app and
 * admits a person to a module, handing back refusals as finished HTTP answers in the error slot.
 * An address is first cut into keys without touching the registry; a non-empty key list is then
 * resolved from the registry root. The two redirect checks share those steps and differ in what
 * they make of keys that lead nowhere. Nothing is kept between calls, but the coroutines hold the
 * state by reference, so it must outlive their awaits.
 */
#include "auth_server/authorize/redirect_module.hpp"

#include <utility>

#include "oauth/known_user.hpp"
#include "oauth/module_chain.hpp"
#include "registry/module_lookup.hpp"
#include "registry/registry_address.hpp"
#include "registry/registry_snapshot.hpp"
#include "request/request_session.hpp"
#include "url/url.hpp"

namespace kavro::auth_server::authorize {

namespace asio = boost::asio;

namespace {

http::Response status_only(int status) { return http::Response::empty(status); }

// The parse result goes on unchecked, so a failed parse and a malformed key end in the same 400.
// An empty list is a success: the address names no module.
std::expected<std::vector<std::string>, http::Response> redirect_keys(std::string_view redirect_uri) {
  auto keys = oauth::redirect_module_keys(url::parse(redirect_uri));
  if (!keys) return std::unexpected(status_only(400));
  return std::move(*keys);
}

}  // namespace

asio::awaitable<OrResponse<std::optional<std::string>>> resolve_redirect_module(const oauth::AuthorizationState& state,
                                                                                std::vector<std::string> keys) {
  module::ModuleId root{std::string(oauth::kRegistryRootKey)};
  auto resolving = registry::resolve_registry_path(std::move(root), state.root_client, std::move(keys));
  auto resolved = co_await std::move(resolving);
  // Two layers are told apart here: an outer failure is a registry fault, an empty inner value
  // means the keys lead nowhere. The second stays a success so that each caller can pick its own
  // answer.
  if (!resolved) co_return std::unexpected(status_only(503));
  if (!*resolved) co_return std::optional<std::string>();
  co_return std::optional<std::string>((*resolved)->text());
}

asio::awaitable<OrResponse<std::optional<std::string>>> require_redirect_module(const oauth::AuthorizationState& state,
                                                                                std::string_view redirect_uri) {
  auto keys = redirect_keys(redirect_uri);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  // Answered before the registry is read, so an address without keys still works while the
  // registry is down.
  if (keys->empty()) co_return std::optional<std::string>();
  auto resolving = resolve_redirect_module(state, std::move(*keys));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  // Because this case is refused, an empty success from this function can only mean that the
  // address named no keys.
  if (!*resolved) co_return std::unexpected(status_only(403));
  co_return std::move(*resolved);
}

asio::awaitable<std::optional<http::Response>> first_party_redirect_guard(const oauth::AuthorizationState& state,
                                                                          const AuthorizeRequest& request) {
  if (!authorize_request_matches(state, request)) co_return std::nullopt;
  auto keys = redirect_keys(request.redirect_uri);
  if (!keys) co_return std::move(keys.error());
  if (keys->empty()) co_return std::nullopt;
  auto resolving = resolve_redirect_module(state, std::move(*keys));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::move(resolved.error());
  if (*resolved) co_return std::nullopt;
  // A 303 makes the browser fetch the start page with GET, even when the request that led here was
  // a POST.
  auto away = status_only(303);
  away.headers.set("location", *state.app_origin + "/#");
  away.headers.set("cache-control", "no-store");
  co_return away;
}

asio::awaitable<OrResponse<std::optional<std::string>>> bound_app_credential_module(
    const oauth::AuthorizationState& state, std::string module) {
  if (state.app_credential_modules.empty()) co_return std::optional<std::string>();
  module::ModuleId root{std::string(oauth::kRegistryRootKey)};
  auto reading = registry::read_registry_rows(std::move(root), state.root_client);
  auto snapshot = co_await std::move(reading);
  if (!snapshot) co_return std::unexpected(status_only(503));
  std::vector<module::ModuleId> listed;
  for (const auto& id : state.app_credential_modules) listed.emplace_back(id);
  const auto nearest = registry::nearest_listed_module(*snapshot, module::ModuleId(std::move(module)), listed);
  // A failed lookup and a chain without a listed module are refused alike.
  if (!nearest || !*nearest) co_return std::unexpected(status_only(403));
  co_return std::optional<std::string>((*nearest)->text());
}

asio::awaitable<OrResponse<sealing::UserSession>> confirm_module_user(const oauth::AuthorizationState& state,
                                                                      sealing::UserSession session,
                                                                      std::optional<std::string> target) {
  http::HeaderMap headers;
  headers.set("kavro-module", target.value_or(""));
  const oauth::KnownUserInputs inputs{state.root_client, state.settings, state.stage(),
                                      std::string(oauth::kRegistryRootKey)};
  auto ensuring = oauth::ensure_known_user(inputs, headers, session, false);
  auto admitted = co_await std::move(ensuring);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  // A person of another module signed in at this module's app: what the
  // app's tokens reach is this module alone, never the person's home (an
  // app a child's administrators wrote holds them).
  if (target) session.app_target = sealing::AppTarget{admitted->ns, admitted->database, admitted->incarnation};
  // Takes the admitted session by move, so the target's fields had to be copied out of it first.
  // If ending it fails, the caller gets 503 and no session, although the admission itself went
  // through.
  if (!request::finish_request_session(std::move(*admitted))) co_return std::unexpected(status_only(503));
  co_return std::move(session);
}

}  // namespace kavro::auth_server::authorize
