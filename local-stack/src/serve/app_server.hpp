#pragma once
// The one HTTP server of the serve modes: a router with no routes of its own
// and one fallback that hands every request, whatever its method and path,
// to serve_app_request. It serves until the process ends.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/task.hpp"
#include "error/context_error.hpp"
#include "http/listen_address.hpp"
#include "serve/app_server_state.hpp"

namespace kavro::serve {

// Binds `address` and spawns the server's task on the caller's executor;
// returns at once with the task's handle. "bind {address}" with the
// system's error as cause when the address cannot be bound (nothing is left
// listening then).
[[nodiscard]] boost::asio::awaitable<std::expected<async::Task<void>, error::ContextError>> start_app_server(
    std::shared_ptr<AppServerState> state, http::ListenAddress address);

}  // namespace kavro::serve
