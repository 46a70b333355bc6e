#pragma once
// Refresh and browser tokens: sealing a signed-in session that carries its
// database credential, and opening one presented for a given audience,
// scope and (optionally) client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sealing/sealed_claims.hpp"
#include "sealing/sealing_key.hpp"
#include "sealing/user_session.hpp"

namespace kavro::sealing {

struct OpenedCredential {
  UserSession session;  // surreal_token empty: the caller signs in again with cred
  std::uint64_t expires_at_unix = 0;
};

// The session of a token of `kind` that opens, has not expired at
// `now_unix`, names exactly this audience and scope, was issued to
// `client_id` when one is given, and carries a credential; else nothing.
[[nodiscard]] std::optional<OpenedCredential> open_refresh_credential(const SealingKey& key, std::string_view token,
                                                                      SealedKind kind, std::string_view audience,
                                                                      std::string_view scope,
                                                                      std::optional<std::string_view> client_id,
                                                                      std::uint64_t now_unix);
[[nodiscard]] std::optional<OpenedCredential> open_refresh_credential(const SealingKey& key, std::string_view token,
                                                                      SealedKind kind, std::string_view audience,
                                                                      std::string_view scope,
                                                                      std::optional<std::string_view> client_id);

// The token text, or nothing when the session has no credential. The
// client id is the one given, never the session's own.
[[nodiscard]] std::optional<std::string> seal_session_token(const SealingKey& key, SealedKind kind,
                                                            const UserSession& session, std::string_view audience,
                                                            std::string_view scope, std::uint64_t expires_at_unix,
                                                            std::optional<std::string_view> client_id);

// The claims of a session, every session field copied (cred included).
[[nodiscard]] SealedClaims claims_of_session(SealedKind kind, const UserSession& session);
// The session a token's claims describe, every session field copied.
[[nodiscard]] UserSession session_of_claims(const SealedClaims& claims);

}  // namespace kavro::sealing
