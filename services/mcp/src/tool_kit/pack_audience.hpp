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
#include "session/tool_call_admission.hpp"

namespace kavro::tool_kit {

// The common administrator condition.
inline constexpr std::string_view kAdministratorStatement =
    "RETURN $auth.enabled = true AND $auth.is_admin = true AND $auth.must_reset_password != true;";

// True for the service's own session without asking the database; else true
// only for a JSON true answer to the administrator condition. When the
// database refuses the statement or the session's token (the account was
// disabled since its admission, say), the caller is refused as admission
// refuses one: session::AdmissionErrc::kRefused with "module admission failed
// for this request", which a cascade passes over. Any other failure (the
// database not reached, a server error, an answer that could not be read)
// is kUnavailable with the same text, which a cascade does not pass over.
// The statement only reads, so its failure leaves the session as certain as
// it was.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, session::AdmissionError>> caller_is_admin_or_system(
    const request::RequestSession& session);

}  // namespace kavro::tool_kit
