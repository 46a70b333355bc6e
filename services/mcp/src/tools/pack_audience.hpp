#pragma once
// The one "administrator or system" condition every tool and endpoint asks:
// the session's $auth is none (the service's own session), or an enabled
// administrator who need not reset a password first.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "session/request_session.hpp"

namespace kavro::tools {

inline constexpr std::string_view kAdminOrSystemStatement =
    "RETURN $auth = NONE OR ($auth.enabled = true AND $auth.is_admin = true AND $auth.must_reset_password != true);";

// True only for a JSON true answer; "module admission failed for this
// request" when the statement fails.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, std::string>> caller_is_admin_or_system(
    const session::RequestSession& session);

}  // namespace kavro::tools
