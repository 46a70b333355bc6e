/*
 * Converts a signed-in session into sealed token text and back again. Sealing copies the session
 * into claims, then sets the audience, scope, client id and expiry of this one token before
 * seal_claims turns them into text. Opening parses the claims, compares them with what the caller
 * expects and rebuilds the session from them. Both directions refuse a session without a
 * credential, and both drop the database session token.
 */
#include "sealing/session_token.hpp"

#include "crypto/constant_time.hpp"

namespace kavro::sealing {

// Audience, scope and expiry are not session fields, so they keep their defaults here until the
// caller sets them, as seal_session_token does. A field added to UserSession has to be copied here
// and in session_of_claims, or it is lost in the round trip.
SealedClaims claims_of_session(SealedKind kind, const UserSession& s) {
  SealedClaims c;
  c.kind = kind;
  c.client_id = s.client_id;
  c.subject = s.subject;
  c.email = s.email;
  c.is_admin = s.is_admin;
  c.key_epoch = s.key_epoch;
  c.home_key_epoch = s.home_key_epoch;
  c.surreal_token = s.surreal_token;
  c.cred = s.cred;
  c.audit_origin = s.audit_origin;
  c.caller_module = s.caller_module;
  c.module = s.module;
  c.app_target = s.app_target;
  c.grant = s.grant;
  return c;
}

UserSession session_of_claims(const SealedClaims& c) {
  UserSession s;
  s.home_key_epoch = c.home_key_epoch;
  s.subject = c.subject;
  s.email = c.email;
  s.surreal_token = c.surreal_token;
  s.cred = c.cred;
  s.audit_origin = c.audit_origin;
  s.caller_module = c.caller_module;
  s.client_id = c.client_id;
  s.module = c.module;
  s.app_target = c.app_target;
  s.key_epoch = c.key_epoch;
  s.is_admin = c.is_admin;
  s.grant = c.grant;
  return s;
}

std::optional<OpenedCredential> open_refresh_credential(const SealingKey& key, std::string_view token, SealedKind kind,
                                                        std::string_view audience, std::string_view scope,
                                                        std::optional<std::string_view> client_id,
                                                        std::uint64_t now_unix) {
  auto claims = parse_sealed_claims(key, token, kind, now_unix);
  if (!claims) return std::nullopt;
  if (!claims->audience || *claims->audience != audience) return std::nullopt;
  if (!claims->scope || *claims->scope != scope) return std::nullopt;
  // With a client id given, a token that names none is refused too. With none given, the token's
  // own id goes unchecked but still reaches the caller in the session.
  if (client_id && (!claims->client_id || !crypto::constant_time_equal(*claims->client_id, *client_id))) {
    return std::nullopt;
  }
  if (!claims->cred) return std::nullopt;
  OpenedCredential out{session_of_claims(*claims), claims->expires_at_unix};
  out.session.surreal_token.clear();
  return out;
}

std::optional<OpenedCredential> open_refresh_credential(const SealingKey& key, std::string_view token, SealedKind kind,
                                                        std::string_view audience, std::string_view scope,
                                                        std::optional<std::string_view> client_id) {
  return open_refresh_credential(key, token, kind, audience, scope, client_id, unix_now());
}

std::optional<std::string> seal_session_token(const SealingKey& key, SealedKind kind, const UserSession& session,
                                              std::string_view audience, std::string_view scope,
                                              std::uint64_t expires_at_unix,
                                              std::optional<std::string_view> client_id) {
  if (!session.cred) return std::nullopt;
  SealedClaims c = claims_of_session(kind, session);
  c.audience = std::string(audience);
  c.scope = std::string(scope);
  // A null client_id erases the id that claims_of_session copied, so the token later fails to open
  // for a caller that gives one.
  c.client_id = client_id ? std::optional<std::string>(std::string(*client_id)) : std::nullopt;
  c.surreal_token.clear();
  c.expires_at_unix = expires_at_unix;
  return seal_claims(key, c);
}

}  // namespace kavro::sealing
