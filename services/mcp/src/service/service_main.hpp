#pragma once
// The service's entry: runtime, logger, settings, database sign-in, the
// router, the wait for a signal or an early end of a task, and the drain.

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/runtime.hpp"
#include "service/app_router.hpp"
#include "service/drain.hpp"

namespace kavro::service {

struct ServiceOptions {
  // Fixed for the program; only tests shorten it.
  std::chrono::milliseconds drain_deadline = kDrainDeadline;
  // Probe routes of a test build; the program mounts none.
  std::function<void(AppRoutes&)> add_routes;
};

using ServiceExit = async::MainExit<std::expected<void, std::string>>;

// Start-up, serving and the drain. Settles `exit` with success, the start-up
// failure's text (before any drain) or the drain's "MCP_SHUTDOWN_FAILED: …",
// and stays parked so that the tasks it started never outlive its state.
[[nodiscard]] boost::asio::awaitable<void> service_main(ServiceOptions options, ServiceExit exit);

// The whole process: builds the runtime and the logger and runs
// service_main on them. Returns the exit status: 0 on success, 1 after
// writing "Error: <text>" to stderr, 101 when the runtime or the logger
// cannot be set up.
[[nodiscard]] int run_service(const ServiceOptions& options);

}  // namespace kavro::service
