#pragma once
// Checks a person's e-mail and password: a record sign-in through an access
// method, then `$auth.id` read under the new token.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "db/fresh_token.hpp"
#include "error/lib_error.hpp"

namespace kavro::db {

// One attempt of "RETURN { id: $auth.id };" under `token`; hands the token back.
[[nodiscard]] boost::asio::awaitable<std::expected<Attempt<std::pair<QueryAnswer, TokenPtr>>, error::LibError>>
read_auth_id(const DbClient& client, TokenPtr token);

// (record id of the signed-in user, access token). The sign-in's error;
// the decoder's error for a refused query; LibError::Db "SurrealDB record
// signin returned no $auth.id" when the answer holds no text id.
[[nodiscard]] boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, error::LibError>>
record_signin_identity(const DbClient& client, std::string_view access, std::string_view email,
                       std::string_view password);

}  // namespace kavro::db
