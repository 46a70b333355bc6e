#pragma once
// The one "administrator or system" condition every tool and endpoint asks:
// a session the service opened for itself, or an enabled administrator who
// need not reset a password first. A record user's session whose $auth reads
// NONE (its account gone, say) is neither.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "request/request_session.hpp"

namespace kavro::tool_kit {

// The common administrator condition.
inline constexpr std::string_view kAdministratorStatement =
    "RETURN $auth.enabled = true AND $auth.is_admin = true AND $auth.must_reset_password != true;";

// True for the service's own session without asking the database; else true
// only for a JSON true answer to the administrator condition; "module
// admission failed for this request" when the statement fails.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, std::string>> caller_is_admin_or_system(
    const request::RequestSession& session);

}  // namespace kavro::tool_kit
