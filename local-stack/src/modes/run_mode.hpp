#pragma once
// kavro-place between its entry and the work of each mode: the first
// command-line argument picks the mode (further ones are ignored), and the
// mode's failure is returned for the entry to report.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/context_error.hpp"

namespace kavro::modes {

// `args` as the process got them, the program's own name first. The mode
// names compare exactly; anything else (the empty text too) fails with
// "unknown mode `{}`; …" before the environment is read.
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::ContextError>> run_mode(std::vector<std::string> args);

// Runs run_mode on a multi-threaded runtime and returns the exit status:
// 0, or 1 after "Error: " and the error's report on standard error.
[[nodiscard]] int run_place_program(std::vector<std::string> args);

}  // namespace kavro::modes
