#pragma once
// Rotation of refresh credentials: a presented refresh credential is
// exchanged once for a new token response whose refresh credential (the
// successor) takes its place. Overlapping presentations in one process
// share one rotation and one successor; across processes the record id of
// the rotation row decides, and the loser hands out the winner's successor
// while it is still the active grant. A presentation of an already rotated
// credential is reuse: the active end of its chain is retired and the
// request refused.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oauth/authorization_state.hpp"
#include "oauth/refresh_rows.hpp"
#include "oauth/rotation_flights.hpp"
#include "oauth/token_issue.hpp"

namespace kavro::oauth {

// What tests replace: the registry (a second one stands for a second
// process) and two points to observe or hold a rotation at.
struct RotationSeams {
  RotationFlights* flights = nullptr;  // the process-wide registry when null
  // Called once a presentation has joined a flight, with whether it leads.
  std::function<void(bool leader)> joined;
  // Awaited by the leader right before its first rotation transaction.
  std::function<boost::asio::awaitable<void>()> before_record;
};

// The token response for the grant, or kInvalidGrant (not a refresh
// credential of this resource and client, revoked, refused at re-sign-in or
// at its app target's binding, reuse) or kUnavailable (a fault).
[[nodiscard]] boost::asio::awaitable<std::expected<TokenResponse, RefreshRotationError>> rotate_refresh_credential(
    const AuthorizationState& state, std::string presented, std::string client_id, RotationSeams seams = {});

}  // namespace kavro::oauth
