#pragma once
// The draining shutdown: close admission, wait for the admitted requests,
// stop the sessions and background tasks, join the code sweep and the HTTP
// server (closing the connections still open at the closing point), all
// within one deadline, and report a safe or failed shutdown.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/stop_signal.hpp"
#include "async/task.hpp"
#include "http/server.hpp"
#include "service/shutdown_gate.hpp"

namespace kavro::service {

// How long the whole drain may take.
inline constexpr std::chrono::milliseconds kDrainDeadline{120000};

// The end of a drain kept for closing what is still open then: a tenth of
// the deadline, at most 5 s. Admitted requests and the HTTP server have
// until the deadline less this; then every connection left is cancelled and
// closed, and the server has the rest to see them end.
[[nodiscard]] std::chrono::milliseconds drain_closing_time(std::chrono::milliseconds deadline);

using HttpServerTask = async::Task<std::expected<void, http::ServerError>>;

struct DrainInputs {
  std::chrono::milliseconds deadline = kDrainDeadline;
  std::shared_ptr<ShutdownGate> gate;
  async::StopSignal http_stop;
  // Fired when the HTTP server has not ended by the closing point: it
  // cancels and closes every connection still open.
  async::StopSignal http_force;
  async::StopSignal session_stop;
  async::StopSignal background_stop;
  HttpServerTask http_task;
  // Main already joined the HTTP server task (it ended early).
  bool http_joined = false;
  // Absent when main already joined it, or when no sweep runs.
  std::optional<async::Task<void>> code_sweep;
  // "SIGINT", "SIGTERM", "EARLY_HTTP_FAILURE" or "EARLY_CODE_SWEEP_FAILURE".
  std::string reason;
};

// Success, or "MCP_SHUTDOWN_FAILED: " and the failure texts joined with "; ".
// Logs MCP_SHUTDOWN_BEGIN and then MCP_SHUTDOWN_SAFE or MCP_SHUTDOWN_FAILED.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> drain_on_shutdown(DrainInputs in);

}  // namespace kavro::service
