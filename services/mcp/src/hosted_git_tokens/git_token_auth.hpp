#pragma once
// The check of a smart HTTP request's hosted git token: the token is the
// password of HTTP Basic credentials (the user name is ignored), its
// `git_token` row must match and be unrevoked, its user must still hold
// authority in the token's module, and the module must still be the
// incarnation the token was minted for.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "hosted_git/repo_row.hpp"
#include "http/header_map.hpp"
#include "oauth/authorization_state.hpp"

namespace kavro::hosted_git_tokens {

struct Unauthenticated {};
struct AuthorityUnavailable {};
using GitAuthResult = std::variant<hosted_git::HostedGitCaller, Unauthenticated, AuthorityUnavailable>;

// The token text of an `authorization` value: visible ASCII and tabs only,
// scheme "Basic " or "basic ", canonical standard base64 of UTF-8
// "<anything>:<token>" with a non-empty token. Nothing otherwise.
[[nodiscard]] std::optional<std::string> basic_credential_token(std::string_view authorization);

// The incarnation of `module` once its chain of parents reaches the root
// (at most 16 rows); nothing for a key with ":" or a backquote, or a missing
// row on the way; the database error otherwise.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, error::LibError>>
module_placement_lookup(const db::DbClient& db, std::string_view module);

// Reads the token's row and the placement on `db` (the service's own
// database) and asks check_session_authority; failures to read are
// AuthorityUnavailable with the warnings "hosted git token lookup failed" or
// "hosted git placement lookup failed".
[[nodiscard]] boost::asio::awaitable<GitAuthResult> authenticate_git_request(const http::HeaderMap& headers,
                                                                             const db::DbClient& db,
                                                                             const oauth::AuthorizationState& auth);

}  // namespace kavro::hosted_git_tokens
