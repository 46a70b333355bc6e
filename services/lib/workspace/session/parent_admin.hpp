#pragma once
// The module-creation tool's check of its caller before a child is placed:
// the caller's session must still belong to the parent's current lifetime and
// the caller must administer the parent there.

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "limit_settings/git_limits.hpp"
#include "request/request_session.hpp"

namespace kavro::session {

// The parent's Git limits as the session reads them (they bound the reading
// of the release package). Only reads. LibError::Db with the registry
// lookup's text ("unknown module `{}`"), "creator parent lifetime changed",
// the failed session query's text, "child creation requires an admitted
// parent administrator", or the settings read's text; a failed registry read
// is returned unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<limit_settings::GitLimits, error::LibError>> require_parent_admin(
    const db::DbClient& system, const request::RequestSession& creator);

}  // namespace kavro::session
