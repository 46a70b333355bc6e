#pragma once
// A tool body that gives way when its call is cancelled: the client's
// notifications/cancelled or the end of its MCP session fires the call's
// signal, the body stops at its next wait, and the call ends with
// kToolCallCancelled, so its audit row and session are still completed.

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/stop_signal.hpp"
#include "audit/database_explanation.hpp"

namespace kavro::audit {

inline constexpr std::string_view kToolCallCancelled = "tool call cancelled";

// `work`'s result, or the cancellation text once `cancelled` fires first.
// Without a signal the work simply runs to its end.
[[nodiscard]] boost::asio::awaitable<ToolResult> until_cancelled(boost::asio::awaitable<ToolResult> work,
                                                                 std::optional<async::StopSignal> cancelled);

}  // namespace kavro::audit
