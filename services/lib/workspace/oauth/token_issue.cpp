/*
 * Turns sealed access tokens into sessions and sessions into token pairs. Both directions derive
 * the resource address from the public origin and use it as audience and scope, so a token opens
 * only under the origin it was issued for. The credential travels in the refresh token alone:
 * issuing drops it from the access claims, and opening drops it again.
 */
#include "oauth/token_issue.hpp"

#include <limits>

#include "json/writer.hpp"
#include "oauth/detail/refusal_status.hpp"
#include "oauth/engine_client.hpp"
#include "oauth/header_value.hpp"
#include "oauth/random_token.hpp"
#include "oauth/resource.hpp"
#include "sealing/registered_client.hpp"
#include "sealing/sealed_claims.hpp"
#include "sealing/session_token.hpp"

namespace kavro::oauth {
namespace {

using detail::kUnauthorized;

// The test subtracts instead of adding, so it cannot wrap itself. A huge lifetime then gives the
// largest expiry, not one wrapped round into the past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::string write_token_response(const TokenResponse& r) {
  std::string out;
  json::CompactWriter w(out);
  w.begin_object();
  w.key("access_token");
  w.string(r.access_token);
  w.key("surrealdb_token");
  w.string(r.surrealdb_token);
  w.key("token_type");
  w.string(r.token_type);
  w.key("expires_in");
  w.u64(r.expires_in);
  w.key("refresh_token");
  w.string(r.refresh_token);
  w.key("scope");
  w.string(r.scope);
  w.end_object();
  return out;
}

std::expected<sealing::UserSession, int> open_bearer_access_token(const AuthorizationState& state,
                                                                  const http::HeaderMap& headers) {
  constexpr std::string_view kScheme = "Bearer ";
  auto value = headers.get("authorization");
  if (!value || value->empty() || !is_visible_header_value(*value)) return std::unexpected(kUnauthorized);
  // The match is exact, case and single space included: "bearer x" is refused, and a second space
  // would become part of the token.
  if (!value->starts_with(kScheme)) return std::unexpected(kUnauthorized);
  const auto token = value->substr(kScheme.size());
  const auto resource = mcp_resource_address(state.public_origin);
  auto claims = sealing::parse_sealed_claims(state.sealing_key, token, sealing::SealedKind::kAccess);
  // A token without an audience or scope is refused like one with the wrong value; testing
  // presence first also guards the dereferences.
  if (!claims || !claims->audience || *claims->audience != resource || !claims->scope || *claims->scope != resource) {
    return std::unexpected(kUnauthorized);
  }
  auto session = sealing::session_of_claims(*claims);
  session.cred.reset();
  if (session.client_id && !session.client_id->empty()) {
    // The claim is not trusted: only a registration under an engine client
    // name says which module a client acts for.
    session.caller_module.reset();
    // The claim was cleared above, so a registration that does not open, has no name or names no
    // engine client leaves caller_module absent.
    auto client = sealing::open_registered_client(state.registration_key, state.issuer, *session.client_id);
    if (client && client->client_name) {
      auto engine = engine_client_module(*client->client_name);
      if (engine && *engine) session.caller_module = std::move(**engine);
    }
  }
  return session;
}

TokenResponse issue_token_pair(const AuthorizationState& state, const sealing::UserSession& presented,
                               std::string_view client_id, std::uint64_t now_unix) {
  const auto resource = mcp_resource_address(state.public_origin);
  // A rotation keeps the grant it renews; anything else starts one.
  sealing::UserSession session = presented;
  // Set before either token is sealed, so that both carry the same grant and can be tied to each
  // other.
  if (!session.grant) session.grant = random_prefixed_token("grant");
  auto claims = sealing::claims_of_session(sealing::SealedKind::kAccess, session);
  claims.audience = resource;
  claims.scope = resource;
  claims.client_id = std::string(client_id);
  // Only the access claims lose the credential; `session` still holds it for the refresh token
  // sealed below.
  claims.cred.reset();
  claims.expires_at_unix = saturating_add(now_unix, state.access_lifetime);
  TokenResponse out;
  out.access_token = sealing::seal_claims(state.sealing_key, claims);
  // When sealing gives nothing, the refresh token becomes an empty string and the access token is
  // still issued.
  out.refresh_token = sealing::seal_session_token(state.sealing_key, sealing::SealedKind::kRefresh, session, resource,
                                                  resource, saturating_add(now_unix, state.refresh_lifetime), client_id)
                          .value_or(std::string());
  // For a session with an app target the field stays empty, and write_token_response still writes
  // its key.
  if (!session.app_target) out.surrealdb_token = session.surreal_token;
  out.expires_in = state.access_lifetime;
  out.scope = resource;
  return out;
}

TokenResponse issue_token_pair(const AuthorizationState& state, const sealing::UserSession& session,
                               std::string_view client_id) {
  return issue_token_pair(state, session, client_id, sealing::unix_now());
}

}  // namespace kavro::oauth
