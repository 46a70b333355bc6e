#pragma once
// The serve-export mode: serves one module of the registry as a site of its
// own, after proving that the identity it was started with (id, incarnation
// and key under the root) is exactly what the registry prepared. Prints
// nothing before it serves.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "error/context_error.hpp"

namespace kavro::modes {

// The first failure of the start-up; "export app server task" when the
// server's task crashed; success only when that task ends normally.
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::ContextError>> serve_export();

}  // namespace kavro::modes
