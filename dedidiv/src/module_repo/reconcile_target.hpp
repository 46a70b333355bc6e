#pragma once
// The per-module step of a reconciliation pass: the module's live queries
// are registered where missing (with a clean start for its conversion work
// the first time), then its file-system registration and its reconciliation
// run through their slots, the reconciliation retried with a fresh capture
// after a transaction conflict.

#include <expected>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "module_repo/registrations.hpp"
#include "module_repo/step_error.hpp"
#include "module_repo/watcher_context.hpp"
#include "session/service_session.hpp"

namespace kavro::module_repo {

// Marks the conversions an earlier watcher claimed and never settled as
// interrupted. Pending requests nobody claimed yet are left for the worker.
inline constexpr std::string_view kInterruptStaleConversions =
    "UPDATE conversion_request SET state='interrupted' WHERE active_slot='active' AND state = 'processing' "
    "RETURN NONE;";

// Attempts of one reconciliation when each ends in a transaction conflict.
inline constexpr int kReconcileAttempts = 3;

[[nodiscard]] boost::asio::awaitable<std::expected<void, StepError>> reconcile_target(
    const Label& label, session::AdmittedModule& module, bool needs_new_registration, const WorkMap& work,
    Registrations& registrations, const WatcherContext& context);

// Runs `attempt` until it succeeds, fails otherwise than by a conflict, or
// has run kReconcileAttempts times; logs MODULE_REPO_CONFLICT_FRESH_CAPTURE
// before each retry.
[[nodiscard]] boost::asio::awaitable<std::expected<void, StepError>> reconcile_with_conflict_retry(
    const Label& label, const std::function<Step<void>()>& attempt);

// Opens a service session, runs `work` in it and finishes it.
[[nodiscard]] boost::asio::awaitable<std::expected<void, StepError>> in_service_session(
    session::AdmittedModule& module, const std::function<Step<void>(session::ServiceSession&)>& work);

}  // namespace kavro::module_repo
