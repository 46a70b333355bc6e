#pragma once
// The serve mode: reads its settings, finds the placed root's active
// generation, renders the root's configuration script, announces itself on
// standard error, checks the generation and serves it until the process
// ends. A new placement is served only after a restart.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "error/context_error.hpp"

namespace kavro::modes {

// The first failure of the start-up, or "app server task" when the server's
// task crashed or was cancelled; success only when that task ends normally.
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::ContextError>> serve_placed_root();

}  // namespace kavro::modes
