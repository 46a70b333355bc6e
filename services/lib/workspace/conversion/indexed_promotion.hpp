#pragma once
// The watcher's promotion step: turns noted indexed files into conversion
// requests through the kernel's fn::promote_indexed_conversion, a bounded
// number of calls at a time.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "module/module_substrate_error.hpp"
#include "session/service_session.hpp"

namespace kavro::conversion {

// Calls per step: a skipped note or a full batch of fenced notes may leave
// more to do, and eight calls bound one step's work.
inline constexpr int kPromotionCallsPerStep = 8;

// Runs the promotion again while the answer reports `skipped` true, at most
// kPromotionCallsPerStep times; true when the last answer still did (work
// remains). The session query's error otherwise.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, module::ModuleSubstrateError>> promote_indexed_conversions(
    session::ServiceSession& session);

}  // namespace kavro::conversion
