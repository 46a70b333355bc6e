#pragma once
// The watcher's half of a file conversion: one run per module and turn
// retires overdue requests, puts a stale request whose file is still exactly
// as last captured back into the module's one slot, and carries the pending
// request of the slot through its checks, the claim, the conversion and the
// settlement. Sessions are fresh for each phase; the long conversion sits
// between two short database phases and settles through a session opened
// after it.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "module_repo/step_error.hpp"
#include "module_repo/work_slots.hpp"
#include "session/service_session.hpp"

namespace kavro::module_repo::conversion {

// The failure codes a settled request may carry; anything else is
// "conversion_failed".
[[nodiscard]] std::string conversion_failure_code(std::string_view code);

// Whether a request the module's policy made may still run: its authority,
// automatic conversion on, the same policy generation and operation
// "local_ocr". Only the boolean true answers true.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, StepError>> conversion_policy_current(
    session::ServiceSession& session, std::string request);

// One run for the module; its error is the first failure that ends it.
[[nodiscard]] Step<void> process_conversion_request(session::AdmittedModule& module);

}  // namespace kavro::module_repo::conversion
