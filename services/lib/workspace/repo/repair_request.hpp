#pragma once
// Asking the watcher for an explicit repair pass after a tool changed files
// or found the projection out of step. Every request lands on the one row
// repo_reconciliation_request:membership, so requests made before the
// watcher reacts collapse into one pass.

#include <boost/asio/awaitable.hpp>

#include "request/request_session.hpp"

namespace kavro::repo {

// Never fails for its caller: a refused or failed statement is logged as a
// warning, and it leaves the session uncertain (a refusal too), so the
// caller's later statements in this request are refused.
[[nodiscard]] boost::asio::awaitable<void> request_repo_repair(const request::RequestSession& session);

}  // namespace kavro::repo
