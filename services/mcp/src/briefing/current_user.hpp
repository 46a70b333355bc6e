#pragma once
// Who the caller is: the caller's own user record in the target module, read
// through the caller's session, beside what the access token claims.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "request/request_session.hpp"

namespace kavro::briefing {

// What the authenticated request carries about the caller.
struct CallerIdentity {
  std::string subject;
  std::optional<std::string> email;
  std::optional<bool> is_admin;
};

// The statement the caller's own row is read with.
inline constexpr std::string_view kCurrentUserStatement =
    "RETURN { id: $auth.id, name: $auth.name, email: $auth.email, is_admin: $auth.is_admin, home_directory: "
    "fn::user_home(), avatar: $auth.avatar };\n";

// The row as the caller's principal sees it (the first element of an array
// answer, null for an empty one), or the session's error text.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, std::string>> query_current_user(
    const request::RequestSession& session);

// {"email", "is_admin_claim", "subject"}: absent claims are null.
[[nodiscard]] json::Value caller_auth_object(const CallerIdentity& identity);

// {"auth", "is_admin", "user"} as compact JSON in byte order; "is_admin" is
// the token's claim alone. Fails with the row's error text.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> describe_current_user(
    const request::RequestSession& session, CallerIdentity identity);

}  // namespace kavro::briefing
